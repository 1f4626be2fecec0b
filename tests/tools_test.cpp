// The generated tools of a connector, run against a scratch PostgreSQL database, with every
// audit entry read back from a real SQLite audit store.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/log.h"
#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

// Exercises the tools from their catalogue and input schemas through reads, refusals, mutations
// and outages, checking both what the caller reads and what the audit store keeps. The two can
// differ: the caller gets a short text where the entry holds the full reason. The policy below
// sets the limits the tests count on: customers has a cap of 10 rows, the other tables get
// default_max_rows, 2, and a query may take 1s. Some tests call generate() or replace defs_ to
// rebuild the tools with identities or another driver, which has to happen before their first
// call. Entries from entries() are in call order, oldest first.
const char* kPolicy = R"(
default_max_rows: 2
query_timeout: 1s
tables:
  customers:
    expose: true
    mask_columns: [ssn]
    max_rows: 10
    mutations:
      create: {enabled: true, allowed_columns: [email, name], required_columns: [email], returning: [id, email]}
  orders:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [status], returning: [id, status]}
      delete: {enabled: true, soft_delete_column: deleted_at}
  notes: {expose: true}
  slow_orders: {expose: true}
procedures:
  bump_status: {expose: true, params: [p_id, p_status]}
)";

// GoogleTest builds a new object for each test, so every test has its own database and can change
// rows or even drop the database.
class ToolsTest : public testing::ToolHarness {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    server_ = server;
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    driver::Registry registry;
    driver::postgres::RegisterDriver(registry);
    auto drv = registry.New({"postgres", db_->dsn()});
    ASSERT_TRUE(drv) << drv.error().message();
    open(std::move(*drv), kPolicy);
  }

  // Connection string of the server rather than of the scratch database. The outage test needs it
  // because PostgreSQL does not let a session drop the database it is connected to.
  std::string server_;
  std::unique_ptr<testing::PgScratch> db_;
};

TEST_F(ToolsTest, CatalogueOrderNamesAndDescriptions) {
  EXPECT_EQ(toolNames(), (std::vector<std::string>{
                             "search_customers", "aggregate_customers", "get_customers_by_pk", "create_customers",
                             "search_notes", "aggregate_notes",  // no primary key: no get_notes_by_pk
                             "search_orders", "aggregate_orders", "get_orders_by_pk", "update_orders_by_pk",
                             "soft_delete_orders_by_pk", "search_slow_orders", "aggregate_slow_orders",
                             "call_bump_status", "schema_overview"}));
  // The visible columns are spelled out for the client, and ssn is absent from the list because
  // the policy masks it.
  EXPECT_EQ(tool("search_customers").Tool.Description,
            "Search rows in customers, with optional filters, ordering, limit and offset. Shop customers. Visible "
            "columns: id, email, name.");
  EXPECT_EQ(tool("call_bump_status").Tool.Description, "Call stored procedure bump_status.");
}

TEST_F(ToolsTest, InputSchemas) {
  // additionalProperties is false, so a client can tell beforehand that extra arguments are
  // refused.
  EXPECT_EQ(tool("get_orders_by_pk").Tool.InputSchema,
            nlohmann::json::parse(R"({"type":"object","additionalProperties":false,"required":["id"],
              "properties":{"id":{"type":"integer"}}})"));
  // Only the columns in allowed_columns are offered, so id and ssn are missing. The policy's
  // required_columns become "required", while the length limit appears both as maxLength and in
  // words.
  EXPECT_EQ(tool("create_customers").Tool.InputSchema,
            nlohmann::json::parse(R"({"type":"object","additionalProperties":false,"required":["email"],
              "properties":{"email":{"type":"string","maxLength":255,
                                     "description":"Primary email. Maximum length: 255 characters."},
                            "name":{"type":"string","description":"Nullable."}}})"));
  auto search = tool("search_orders").Tool.InputSchema;
  // A search needs no arguments: "{}" asks for the first page up to the cap.
  EXPECT_FALSE(search.contains("required"));
  EXPECT_EQ(search["properties"]["filters"]["items"]["properties"]["column"]["enum"],
            nlohmann::json::parse(R"(["id","customer_id","amount","status","placed_at","deleted_at"])"));
  // There is a minimum but no maximum, because a limit above the cap is lowered to it instead of
  // being refused.
  EXPECT_EQ(search["properties"]["limit"], nlohmann::json::parse(R"({"type":"integer","minimum":1})"));
  auto agg = tool("aggregate_orders").Tool.InputSchema;
  EXPECT_EQ(agg["required"], nlohmann::json::parse(R"(["function"])"));
  // Besides the table's columns, an aggregate can be ordered by its computed result, which goes by
  // the name "value".
  EXPECT_EQ(agg["properties"]["order_by"]["items"]["properties"]["column"]["enum"].back(), "value");
  auto update = tool("update_orders_by_pk").Tool.InputSchema;
  EXPECT_EQ(update["required"], nlohmann::json::parse(R"(["pk","values"])"));
  // The policy lets this update touch status alone, so no other column is offered.
  EXPECT_EQ(update["properties"]["values"]["properties"], nlohmann::json::parse(R"({"status":{"type":"string"}})"));
  EXPECT_EQ(tool("call_bump_status").Tool.InputSchema,
            nlohmann::json::parse(R"({"type":"object","additionalProperties":false,"required":["p_id","p_status"],
              "properties":{"p_id":{"type":"integer"},"p_status":{"type":"string"}}})"));
  // "value" is not required, since an operator such as is_null takes none.
  EXPECT_EQ(tool("search_orders").Tool.InputSchema["properties"]["filters"]["items"]["required"],
            nlohmann::json::parse(R"(["column","op"])"));
}

TEST_F(ToolsTest, ReadsReturnRowsAndAuditEachCall) {
  auto r =
      call("search_customers", R"({"filters":[{"column":"id","op":"lte","value":2}],"order_by":[{"column":"id"}]})");
  ASSERT_FALSE(r.IsError) << r.Text[0];
  EXPECT_EQ(
      *r.StructuredJSON,
      R"({"rows":[{"email":"ada@example.com","id":1,"name":"Ada"},{"email":"bob@example.com","id":2,"name":"Bob"}],)"
      R"("row_count":2,"truncated":false})");
  // The text part repeats the structured payload exactly, for clients that read only text.
  EXPECT_EQ(r.Text[0], *r.StructuredJSON);

  auto page = call("search_orders", R"({"order_by":[{"column":"id","desc":true}]})");  // cap 2 = a full page
  // orders has 4 rows and a cap of 2, so ids 4 and 3 fill the page and two more remain.
  EXPECT_NE(page.StructuredJSON->find(R"("row_count":2,"truncated":true)"), std::string::npos) << *page.StructuredJSON;
  EXPECT_NE(page.StructuredJSON->find(R"("amount":1.25)"), std::string::npos);

  auto missing = call("get_orders_by_pk", R"({"id":999})");
  // An unknown key is an empty answer, not an error.
  EXPECT_EQ(*missing.StructuredJSON, R"({"rows":[],"row_count":0,"truncated":false})");

  // The limit of 5 is clamped to the cap of 2, so the page is full.
  auto agg = call("aggregate_orders", R"({"function":"count","group_by":["customer_id"],
    "order_by":[{"column":"value","desc":true},{"column":"customer_id"}],"limit":5})");
  // Of the 4 orders, customer 1 has 2 and customer 2 has 1, which leaves a third group with 1. The
  // second sort column settles the tie between the last two, and the third group is what makes
  // truncated true.
  EXPECT_EQ(*agg.StructuredJSON,
            R"({"rows":[{"customer_id":1,"value":2},{"customer_id":2,"value":1}],"row_count":2,"truncated":true})");

  auto es = entries();
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].Tool, "search_customers");
  EXPECT_EQ(es[0].Table, "customers");
  EXPECT_EQ(es[0].Verdict, "allowed");
  EXPECT_EQ(es[0].Message, "returned 2 row(s) with 3 visible column(s)");
  EXPECT_EQ(es[0].RowCount, 2);
  EXPECT_EQ(es[0].ConnectorID, "shop");
  EXPECT_EQ(es[0].RequestID, "r-1");
  EXPECT_EQ(es[0].ClientName, "probe");
  // The entry holds the decoded arguments with defaults filled in, not the text that was sent. A
  // limit of 0 means that none was given, as a caller who sends 0 is refused.
  EXPECT_EQ(
      es[0].Params->dump(),
      R"({"filters":[{"column":"id","op":"lte","value":2}],"order_by":[{"column":"id","desc":false}],"limit":0,"offset":0})");
  EXPECT_EQ(es[2].Message, "returned 0 row(s) with 6 visible column(s)");
  EXPECT_EQ(es[3].Message, "returned 2 aggregate row(s)");
}

TEST_F(ToolsTest, RefusalsAndFailures) {
  // reason goes to the audit entry and may say more than text does: bob reads only that the table
  // is not available, while the entry names him and the missing permission.
  struct Case {
    std::string tool, args, identity;
    std::string text;     // what the caller reads ("" for a success)
    std::string verdict;  // "" when no audit entry is expected
    std::string reason;
  } cases[] = {
      {"search_customers", R"({"limit":"ten"})", "", "invalid arguments: limit: expected an integer, got string", "",
       ""},
      // What the input schema closes off is refused, naming the argument, before anything runs.
      {"search_customers", R"({"colour":"blue"})", "",
       "invalid arguments: unknown argument \"colour\" (allowed here: filters, limit, offset, order_by)", "", ""},
      {"search_customers", R"({"limit":0})", "", "invalid arguments: limit must be at least 1, got 0", "", ""},
      {"search_customers", R"({"offset":-1})", "", "invalid arguments: offset must be at least 0, got -1", "", ""},
      {"search_customers", R"({"filters":[{"column":"id","op":"eq","value":1,"or":"1=1"}]})", "",
       "invalid arguments: unknown argument \"filters[0].or\" (allowed here: column, op, value)", "", ""},
      {"get_orders_by_pk", R"({"id":1,"status":"x"})", "",
       "invalid arguments: unknown argument \"status\" (allowed here: id)", "", ""},
      {"search_customers", R"({"filters":[{"column":"ssn","op":"eq","value":"x"}]})", "",
       "column \"ssn\" is restricted by policy", "blocked", "column \"ssn\" is restricted by policy"},
      {"get_orders_by_pk", "", "", "missing required primary key column \"id\"", "blocked",
       "missing required primary key column \"id\""},
      {"search_customers", "{}", "bob", "table \"customers\" is not available", "blocked",
       "identity \"bob\" is not authorized for table \"customers\""},
      {"update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"x"}})", "reader",
       "operation \"update\" is not available on table \"orders\"", "blocked",
       "identity \"reader\" is not authorized to update table \"orders\""},
      {"call_bump_status", R"({"p_id":1,"p_status":"x"})", "reader", "procedure \"bump_status\" is not available",
       "blocked",
       "identity \"reader\" is read-only and may not call procedures (procedures have no read/write classification of "
       "their own)"},
      {"call_bump_status", R"({"p_id":1,"p_status":"x"})", "bob", "procedure \"bump_status\" is not available",
       "blocked", "identity \"bob\" is not authorized for procedure \"bump_status\""},
  };
  config::IdentityPolicy bob;
  bob.AllowedTables = {"orders"};
  config::IdentityPolicy reader;
  // reader is granted both the table and the procedure, so the refusals in its cases come from
  // ReadOnly alone. bob has no procedures listed and is refused for that reason.
  reader.AllowedTables = {"orders"};
  reader.AllowedProcedures = {"bump_status"};
  reader.ReadOnly = true;
  // Rebuilds the tools with these identities known to the policy. It has to come before the loop,
  // whose cases name them.
  generate({{"bob", bob}, {"reader", reader}});
  size_t expectedEntries = 0;
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args, c.identity);
    EXPECT_TRUE(r.IsError) << c.tool;
    ASSERT_EQ(r.Text.size(), 1u);
    EXPECT_EQ(r.Text[0], c.text) << c.tool;
    // A refusal carries text only, so a client cannot mistake it for an empty result.
    EXPECT_FALSE(r.StructuredJSON);
    auto es = entries();
    // Arguments that cannot be decoded are turned away before an entry is made, so the count must
    // stay where it was. A missing key column decodes well and is refused later, which is why that
    // case does leave an entry.
    if (c.verdict.empty()) {
      EXPECT_EQ(es.size(), expectedEntries) << "no audit entry for undecodable arguments";
      continue;
    }
    ASSERT_EQ(es.size(), ++expectedEntries) << c.tool;
    EXPECT_EQ(es.back().Verdict, c.verdict);
    EXPECT_EQ(es.back().BlockedReason, c.reason);
    // For a blocked call the message repeats the reason, so both fields can be searched.
    EXPECT_EQ(es.back().Message, c.reason);
    EXPECT_EQ(es.back().Identity, c.identity);
  }
}

// truncated says whether rows exist past the page: a page that is exactly full and a found row
// by key are not truncated. (orders: 4 rows, customer 1 has 2; customers: 3 rows, cap 10.)
TEST_F(ToolsTest, TruncatedSaysWhetherMoreRowsExist) {
  struct Case {
    std::string tool, args;
    int64_t rows;
    bool truncated;
  } cases[] = {
      {"search_orders", R"({"filters":[{"column":"customer_id","op":"eq","value":1}]})", 2, false},
      {"search_orders", "{}", 2, true},
      {"search_orders", R"({"offset":2})", 2, false},
      {"search_customers", R"({"limit":3})", 3, false},
      {"search_customers", R"({"limit":2})", 2, true},
      {"get_orders_by_pk", R"({"id":1})", 1, false},
      {"aggregate_customers", R"({"function":"count","group_by":["name"],"limit":3})", 3, false},
      {"aggregate_orders", R"({"function":"count","group_by":["customer_id"]})", 2, true},
  };
  // With the cap of 2 on orders, offset 2 returns the last two of four rows: a full page with
  // nothing after it. On customers the given limit, below the cap of 10, ends the page instead: 3
  // of 3 is complete, 2 of 3 is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r.IsError) << r.Text[0];
    auto payload = nlohmann::json::parse(*r.StructuredJSON);
    EXPECT_EQ(payload["rows"].size(), static_cast<size_t>(c.rows));
    EXPECT_EQ(payload["row_count"], c.rows);
    EXPECT_EQ(payload["truncated"], c.truncated);
    // The audit entry counts the rows handed out. A row read merely to learn whether more exist
    // must not be included.
    EXPECT_EQ(entries().back().RowCount, c.rows);
  }
}

// A database that cannot be reached reads as "database unavailable" with the call's request id;
// the text naming host and port goes only to the audit entry and the diagnostic log. Errors of
// the statement itself keep the database's own words.
TEST_F(ToolsTest, UnreachableDatabaseHidesConnectionDetails) {
  // Runs while the database still exists, so it becomes entry 0 and shows that a statement error
  // keeps its SQLSTATE and wording.
  auto tooLong = call("create_customers", nlohmann::json{{"email", std::string(300, 'a')}}.dump());
  ASSERT_TRUE(tooLong.IsError);
  EXPECT_EQ(tooLong.Text[0],
            "postgres: executing mutation: ERROR: value too long for type character varying(255) (SQLSTATE 22001)");

  // The database goes away under the running connector (its pooled session is ended with it).
  auto dropped = testing::runProcess(
      {"psql", server_, "-v", "ON_ERROR_STOP=1", "-qc", "DROP DATABASE \"" + db_->name() + "\" WITH (FORCE)"});
  ASSERT_EQ(dropped.exitStatus, 0) << dropped.err;
  // Guards logged, because lines can arrive while this thread is reading them: the folded line
  // turns up during the wait below, when no call is being made.
  std::mutex loggedMu;
  std::vector<std::string> logged;
  // Returns a filtered copy taken under the lock, so the caller can look through it while new
  // lines are added.
  auto databaseLines = [&] {
    std::lock_guard<std::mutex> lock(loggedMu);
    auto out = logged;
    std::erase_if(out, [](const std::string& l) { return l.find("database unavailable") == std::string::npos; });
    return out;
  };
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(loggedMu);
    logged.emplace_back(line);
  });
  auto withID = call("search_customers", "{}");
  // Built by hand because call() sends the request id r-1, and this request must carry none.
  mcp::CallToolRequest bare;
  bare.Name = "get_orders_by_pk";
  bare.Arguments = nlohmann::json::parse(R"({"id":1})");
  auto withoutID = tool("get_orders_by_pk").Handler(Context::Background(), bare);
  // The outage goes on: the same failure is counted, not logged once per call.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tool("get_orders_by_pk").Handler(Context::Background(), bare)->IsError);
  // Taken before the wait, so it holds just the lines written at once.
  auto atOnce = databaseLines();
  // Calls a set of lines accounts for: one per plain line, K per "(repeated K times)" line.
  auto counted = [](const std::vector<std::string>& lines) {
    int n = 0;
    for (const auto& l : lines) {
      auto at = l.find("(repeated ");
      // "(repeated " is 10 characters long, so the text after it starts with the number. For
      // "(repeated 20 times)" stoi reads 20 and stops at the space.
      n += at == std::string::npos ? 1 : std::stoi(l.substr(at + 10));
    }
    return n;
  };
  const int failed = 22;  // withID, withoutID and the twenty after them
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The repeats are logged some time after the calls, so the test polls every 10 ms until all 22
  // are accounted for, or gives up after 20 seconds and lets the checks below report it.
  while (counted(databaseLines()) < failed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto later = databaseLines();
  // The sink refers to locals of this test, so it is taken off before they go out of scope. A line
  // logged later would otherwise write to destroyed objects.
  log::SetSink({});

  ASSERT_TRUE(withID.IsError);
  EXPECT_EQ(withID.Text[0], "database unavailable (request id \"r-1\")");
  auto es = entries();
  // One entry for the long email and 22 for the calls after the drop. Folding applies to the log
  // alone: the audit store keeps each call.
  ASSERT_EQ(es.size(), 23u);
  // A call without X-Velmo-Request-ID is named by the id velmo gave its audit entry.
  ASSERT_TRUE(withoutID && withoutID->IsError);
  // Entry 0 is the long email, 1 the call with an id and 2 the one without. The caller gets the
  // same id as the entry, so an operator can find the details from the reply.
  EXPECT_EQ(withoutID->Text[0], fmt::format("database unavailable (request id \"{}\")", es[2].RequestID));
  EXPECT_EQ(es[2].RequestID.size(), 32u);
  // The first call may still find the pooled session that the drop ended ("terminating
  // connection"); by the second the pool reconnects and the server names the missing database.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(es[i].Verdict, "error");
    EXPECT_TRUE(es[i].Message.starts_with("postgres: ")) << es[i].Message;
  }
  EXPECT_NE(es[2].Message.find("port"), std::string::npos) << es[2].Message;
  EXPECT_NE(es[2].Message.find("does not exist"), std::string::npos) << es[2].Message;
  // One line at once per distinct failure (the first call may fail on the ended session, the
  // rest on the missing database), the repeats folded into a later line with their count.
  ASSERT_GE(atOnce.size(), 1u);
  EXPECT_LE(atOnce.size(), 2u);
  EXPECT_NE(atOnce[0].find("ERROR database unavailable"), std::string::npos) << atOnce[0];
  // The line that is logged at once carries the request id of the call that caused it.
  EXPECT_NE(atOnce[0].find("request_id=r-1"), std::string::npos) << atOnce[0];
  EXPECT_NE(atOnce.back().find("does not exist"), std::string::npos) << atOnce.back();
  // Exactly 22: no failure is lost by folding, and none is counted twice.
  EXPECT_EQ(counted(later), failed);
  // At most two distinct failures are expected, so folding may add at most two lines, one for
  // each.
  EXPECT_LE(later.size(), atOnce.size() + 2);
  EXPECT_NE(later.back().find("(repeated "), std::string::npos) << later.back();
  EXPECT_NE(later.back().find("does not exist"), std::string::npos) << later.back();
}

TEST_F(ToolsTest, QueryTimeoutIsAnError) {
  auto r = call("search_slow_orders", R"({"limit":1})");
  ASSERT_TRUE(r.IsError);
  // A timeout is reported as it is and not as "database unavailable", because the database was
  // reached and the statement ran too long.
  EXPECT_EQ(r.Text[0], "postgres: executing query: context deadline exceeded");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Verdict, "error");
  EXPECT_EQ(es[0].Message, r.Text[0]);
  // BlockedReason stays empty for a failure, which keeps policy refusals apart from errors in the
  // audit store.
  EXPECT_EQ(es[0].BlockedReason, "");
}

// Every entry carries a request id, the key by which a receiver drops a batch shipped twice: the
// client's X-Velmo-Request-ID when sent, else 32 hex digits of its own, never shared by two calls.
TEST_F(ToolsTest, EveryEntryHasARequestIDOfItsOwn) {
  struct Case {
    std::string tool, args;
  } cases[] = {
      {"search_customers", R"({"limit":1})"},    // a read
      {"create_customers", R"({"email":"x"})"},  // a mutation: pending row, then completed
      {"create_customers", "{}"},                // blocked before it runs
      {"schema_overview", "{}"},
  };
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& c : cases) {
      // Sent without a request id, so each call has to be given one. Going through call() would
      // put r-1 on all of them.
      mcp::CallToolRequest req;
      req.Name = c.tool;
      req.Arguments = nlohmann::json::parse(c.args);
      // Only an answer is required, not success: the create with no email is meant to be refused.
      ASSERT_TRUE(tool(c.tool).Handler(Context::Background(), req));
    }
  }
  call("search_customers", R"({"limit":1})");  // sends X-Velmo-Request-ID: r-1

  auto stored = store_->Recent(Context::Background(), 1000);
  ASSERT_TRUE(stored);
  // 25 rounds of 4 calls and the last one make 101, well below the 1000 asked for. A mutation
  // counts once, so its pending row is completed in place and not followed by a second entry.
  ASSERT_EQ(stored->size(), static_cast<size_t>(kRounds * std::size(cases) + 1));
  // Recent() returns the newest entry first, so the call with r-1 is at the front and the loop
  // starts at 1 to skip it.
  EXPECT_EQ(stored->front().RequestID, "r-1");
  std::set<std::string> ids;
  for (size_t i = 1; i < stored->size(); ++i) {
    const auto& id = (*stored)[i].RequestID;
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE((*stored)[i].Verdict, "pending") << (*stored)[i].Tool;
    ids.insert(id);
  }
  // The set drops duplicates, so 100 entries must leave 100 different ids.
  EXPECT_EQ(ids.size(), stored->size() - 1) << "two calls share a request id";
}

TEST_F(ToolsTest, MutationsAndProcedure) {
  auto created = call("create_customers", R"({"email":"dee@example.com"})");
  ASSERT_FALSE(created.IsError) << created.Text[0];
  // The row holds the policy's returning columns, id and email, so the caller learns the generated
  // key without a second read.
  EXPECT_EQ(*created.StructuredJSON,
            R"({"rows":[{"email":"dee@example.com","id":4}],"row_count":1,"affected_rows":1})");

  auto updated = call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"shipped"}})");
  EXPECT_EQ(*updated.StructuredJSON, R"({"rows":[{"id":1,"status":"shipped"}],"row_count":1,"affected_rows":1})");

  auto deleted = call("soft_delete_orders_by_pk", R"({"id":2})");
  ASSERT_FALSE(deleted.IsError) << deleted.Text[0];
  EXPECT_NE(deleted.StructuredJSON->find(R"("row_count":1,"affected_rows":1})"), std::string::npos);
  // Asks the database directly, which checks the write independently of the tools and adds no
  // audit entry. A count of 1 also shows that no other order was marked.
  EXPECT_EQ(db_->query("SELECT count(*) FROM orders WHERE deleted_at IS NOT NULL")[0][0], "1");

  auto proc = call("call_bump_status", R"({"p_id":3,"p_status":"refunded"})");
  ASSERT_FALSE(proc.IsError) << proc.Text[0];
  EXPECT_EQ(*proc.StructuredJSON, R"({"rows":[],"row_count":0})");
  // The answer of the procedure has no rows, so its effect can be seen only in the table.
  EXPECT_EQ(db_->query("SELECT status FROM orders WHERE id = 3")[0][0], "refunded");

  auto blocked = call("create_customers", "");
  EXPECT_EQ(blocked.Text[0], "missing required column \"email\"");

  auto es = entries();
  // Three mutations, the procedure and the refused create; the direct queries are not among them.
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[0].Message, "affected 1 row(s), returned 1 row(s)");
  EXPECT_EQ(es[0].RowCount, 1);
  EXPECT_EQ(es[3].Tool, "call_bump_status");
  // A procedure belongs to no table, so the field is left empty and Tool tells which call it was.
  EXPECT_EQ(es[3].Table, "");
  EXPECT_EQ(es[3].Message, "procedure returned 0 row(s)");
  EXPECT_EQ(es[3].Params->dump(), R"({"p_id":3,"p_status":"refunded"})");
  // Absent arguments are recorded as an empty object.
  EXPECT_EQ(es[4].Params->dump(), "{}");
  EXPECT_EQ(es[4].Verdict, "blocked");
}

// A driver that reports more changed rows than the plan allows, without refusing by itself.
class OvereagerDriver : public driver::Driver {
 public:
  // The methods besides Mutate return empty results; they are here because the interface needs
  // them for the class to be instantiated.
  Result<driver::ResultSet> Execute(const Context&, const query::QueryPlan&) override { return driver::ResultSet{}; }
  Result<driver::MutationResult> Mutate(const Context&, const query::MutationPlan&) override {
    driver::MutationResult r;
    // Three rows for an update by primary key, where the limit is 1.
    r.AffectedRows = 3;
    return r;
  }
  Result<driver::ResultSet> CallProcedure(const Context&, const query::ProcedureCallPlan&) override {
    return driver::ResultSet{};
  }
  Result<schema::SchemaModel> Introspect(const Context&) override { return schema::SchemaModel{}; }
  void Close() override {}
  std::string_view Name() const override { return "overeager"; }
  size_t ConnectionsInUse() const override { return 0; }
};

TEST_F(ToolsTest, AffectedRowGuard) {
  auto policy = config::DecodePolicyYAML(kPolicy);
  policy->ApplyDefaults();
  auto engine = std::make_shared<policy::Engine>(*policy, *model_);
  // Replaces the tools with ones built on the fake driver but keeps the model read from the real
  // database, so the plan for orders is a valid one. The same logger is passed on so that
  // entries() still finds what is written.
  defs_ = tools::GenerateForConnector("shop", model_, engine, std::make_shared<OvereagerDriver>(), logger_);
  auto r = call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"x"}})");
  ASSERT_TRUE(r.IsError);
  EXPECT_EQ(r.Text[0], "mutation affected 3 rows, exceeding max_affected_rows 1");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  // The verdict is "error" and not "blocked" because the driver had already reported its changes
  // when the count was checked. RowCount keeps the reported 3, not the allowed 1.
  EXPECT_EQ(es[0].Verdict, "error");
  EXPECT_EQ(es[0].RowCount, 3);
}

TEST_F(ToolsTest, SchemaOverviewNarrowsToIdentity) {
  config::IdentityPolicy bob;
  bob.AllowedTables = {"orders"};
  generate({{"bob", bob}});
  auto anon = nlohmann::json::parse(*call("schema_overview", "").StructuredJSON);
  // The four are customers, notes, orders and slow_orders in name order, which makes index 2
  // orders and index 0 customers.
  ASSERT_EQ(anon["relations"].size(), 4u);
  auto orders = anon["relations"][2];
  EXPECT_EQ(orders["name"], "orders");
  EXPECT_EQ(orders["foreign_keys"],
            nlohmann::json::parse(R"([{"columns":["customer_id"],"ref_table":"customers","ref_columns":["id"]}])"));
  // The foreign key is shown twice, on the relation and on its column customer_id, which is at
  // index 1. Both places have to be narrowed for an identity.
  EXPECT_EQ(orders["columns"][1]["references"], nlohmann::json::parse(R"([{"table":"customers","column":"id"}])"));
  EXPECT_EQ(
      anon["procedures"],
      nlohmann::json::parse(
          R"([{"name":"bump_status","params":[{"name":"p_id","type":"integer"},{"name":"p_status","type":"text"}]}])"));
  for (const auto& col : anon["relations"][0]["columns"]) EXPECT_NE(col["name"], "ssn");

  auto narrowed = nlohmann::json::parse(*call("schema_overview", "", "bob").StructuredJSON);
  ASSERT_EQ(narrowed["relations"].size(), 1u);
  // bob may not see customers, so the foreign key and the column reference that would name it are
  // left out, although orders itself is his to read.
  EXPECT_FALSE(narrowed["relations"][0].contains("foreign_keys"));
  EXPECT_FALSE(narrowed["relations"][0]["columns"][1].contains("references"));
  // With nothing to show the list is empty but present, so a client can read the key without
  // testing for it.
  EXPECT_EQ(narrowed["procedures"], nlohmann::json::array());
  auto es = entries();
  EXPECT_EQ(es.back().Message, "returned 1 relation(s) and 0 procedure(s) with visible schema metadata");
  // For the overview, RowCount is the number of relations returned.
  EXPECT_EQ(es.back().RowCount, 1);
}

}  // namespace
}  // namespace velmo
