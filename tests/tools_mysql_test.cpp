// Every kind of generated tool run against a scratch MariaDB database through the MySQL driver,
// with the audit entries read back from the audit store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/mysql/mysql.h"
#include "support/myscratch.h"
#include "support/pgscratch.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

// Drives the generated tools by name and compares their JSON answers, reading changed rows back
// through the get-by-key tools. The policy below decides which tools exist and how far they reach:
// customers and orders have a cap of 10 rows, while the other tables fall back to
// default_max_rows, 2. SetUp gives each test a freshly loaded database, so generated ids and audit
// positions can be written as constants. Within a test the order of calls matters, because later
// steps read what earlier ones wrote and audit entries are picked by index.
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
    max_rows: 10
    mutations:
      update: {enabled: true, allowed_columns: [status], returning: [id, status]}
      delete: {enabled: true, soft_delete_column: deleted_at}
  order_lines:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [qty]}
  notes: {expose: true}
  slow_orders: {expose: true}
procedures:
  bump_status: {expose: true, params: [p_id, p_status]}
  orders_of: {expose: true, params: [p_customer]}
)";

class MySQLToolsTest : public testing::ToolHarness {
 protected:
  // The fixture must be loaded before open(), since the tools are generated from the tables and
  // procedures found in the database. A fatal assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    VELMO_REQUIRE_MYSQL(server);
    auto db = testing::MyScratch::Create(server);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto loaded = db_->Exec(testing::readFixture("tools/shop_mysql.sql"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    driver::Registry registry;
    driver::mysql::RegisterDriver(registry);
    auto drv = registry.New({"mysql", db_->DSN()});
    ASSERT_TRUE(drv) << drv.error().message();
    open(std::move(*drv), kPolicy);
  }

  // One row of a table read through its get-by-key tool, as JSON.
  nlohmann::json row(const std::string& getTool, const std::string& key) {
    // This goes through the tool like any other call, so it adds an audit entry. Tests that count
    // entries or index into them have to include it.
    auto r = call(getTool, key);
    EXPECT_FALSE(r.IsError) << r.Text[0];
    // A missing payload or a missing "rows" becomes an empty array, so the size check below
    // reports it instead of the parser throwing.
    auto rows = nlohmann::json::parse(r.StructuredJSON.value_or("{}")).value("rows", nlohmann::json::array());
    EXPECT_EQ(rows.size(), 1u) << getTool << " " << key;
    return rows.empty() ? nlohmann::json{} : rows[0];
  }

  std::unique_ptr<testing::MyScratch> db_;
};

TEST_F(MySQLToolsTest, Catalogue) {
  // Tables come in name order, each with its reads before its writes, followed by the procedures
  // and the overview. A write tool appears only where the policy enables it: order_lines gets an
  // update but no create or delete.
  EXPECT_EQ(toolNames(),
            (std::vector<std::string>{"search_customers",         "aggregate_customers",   "get_customers_by_pk",
                                      "create_customers",         "search_notes",          "aggregate_notes",
                                      "search_order_lines",       "aggregate_order_lines", "get_order_lines_by_pk",
                                      "update_order_lines_by_pk", "search_orders",         "aggregate_orders",
                                      "get_orders_by_pk",         "update_orders_by_pk",   "soft_delete_orders_by_pk",
                                      "search_slow_orders",       "aggregate_slow_orders", "call_bump_status",
                                      "call_orders_of",           "schema_overview"}));
  // Both parts of the composite key are required, as order_id alone could match several lines.
  EXPECT_EQ(tool("get_order_lines_by_pk").Tool.InputSchema["required"],
            nlohmann::json::parse(R"(["order_id","line_no"])"));
  EXPECT_EQ(tool("create_customers").Tool.InputSchema["properties"]["email"]["maxLength"], 255);
}

TEST_F(MySQLToolsTest, Reads) {
  auto r = call(
      "search_customers",
      R"({"filters":[{"column":"email","op":"ilike","value":"%EXAMPLE.COM"},{"column":"id","op":"in","value":[1,3]}],
                    "order_by":[{"column":"id","desc":true}]})");
  ASSERT_FALSE(r.IsError) << r.Text[0];
  // Compared as text, so key order and number format count too. The two filters are combined: the
  // upper-case pattern matches regardless of case, "in" keeps ids 1 and 3, and the descending
  // order puts 3 first. A null name stays in the row as null.
  EXPECT_EQ(
      *r.StructuredJSON,
      R"({"rows":[{"email":"cy@example.com","id":3,"name":null},{"email":"ada@example.com","id":1,"name":"Ada"}],)"
      R"("row_count":2,"truncated":false})");

  // Compared as parsed JSON, where key order does not matter. The timestamp has to come out in ISO
  // form with a Z, and an unset deleted_at as null.
  auto order = row("get_orders_by_pk", R"({"id":2})");
  EXPECT_EQ(order, nlohmann::json::parse(R"({"id":2,"customer_id":1,"amount":99.99,"status":"paid",
                                             "placed_at":"2024-05-01T10:00:00Z","deleted_at":null})"));

  EXPECT_EQ(row("get_order_lines_by_pk", R"({"order_id":1,"line_no":2})")["sku"], "cup");

  // Sorting by both key columns fixes the order, without which offset 1 could skip any line.
  // order_lines sets no max_rows, so the cap of 2 applies.
  auto page = call("search_order_lines", R"({"order_by":[{"column":"order_id"},{"column":"line_no"}],"offset":1})");
  EXPECT_EQ(
      *page.StructuredJSON,
      R"({"rows":[{"line_no":2,"order_id":1,"qty":1,"sku":"cup"},{"line_no":1,"order_id":2,"qty":5,"sku":"tea"}],)"
      R"("row_count":2,"truncated":false})");  // the last two of three lines: a full page, nothing after

  // "value" is the name the computed column gets in the result, which is why order_by can refer to
  // it.
  auto agg = call("aggregate_order_lines", R"({"function":"sum","column":"qty","group_by":["sku"],
    "order_by":[{"column":"value","desc":true}]})");
  ASSERT_FALSE(agg.IsError) << agg.Text[0];
  auto aggRows = nlohmann::json::parse(*agg.StructuredJSON)["rows"];
  ASSERT_EQ(aggRows.size(), 2u);
  EXPECT_EQ(aggRows[0]["sku"], "tea");
  EXPECT_EQ(aggRows[1]["sku"], "cup");

  auto count =
      call("aggregate_orders", R"({"function":"count","filters":[{"column":"status","op":"eq","value":"paid"}]})");
  // Without group_by the whole table is one group, so the single row holds nothing but "value".
  EXPECT_EQ(*count.StructuredJSON, R"({"rows":[{"value":2}],"row_count":1,"truncated":false})");

  auto notes = call("search_notes", "{}");
  EXPECT_EQ(*notes.StructuredJSON, R"({"rows":[{"body":"remember the milk"}],"row_count":1,"truncated":false})");

  auto es = entries();
  // Five direct calls and two made by row(). Index 4 is therefore the sum over order_lines.
  ASSERT_EQ(es.size(), 7u);
  // The three visible columns are email, id and name; the masked ssn is not counted.
  EXPECT_EQ(es[0].Message, "returned 2 row(s) with 3 visible column(s)");
  EXPECT_EQ(es[4].Message, "returned 2 aggregate row(s)");
  for (const auto& e : es) EXPECT_EQ(e.Verdict, "allowed") << e.Tool;
}

TEST_F(MySQLToolsTest, MutationsAndProcedures) {
  auto created = call("create_customers", R"({"email":"dee@example.com","name":"Dee"})");
  ASSERT_FALSE(created.IsError) << created.Text[0];
  // MySQL has no RETURNING: a mutation answers with its affected-row count only.
  EXPECT_EQ(*created.StructuredJSON, R"({"rows":[],"row_count":0,"affected_rows":1})");
  // Reading back is the only way to see the new row here, as the answer carries no generated id.
  // Id 4 holds because the fixture was just loaded.
  EXPECT_EQ(row("get_customers_by_pk", R"({"id":4})")["name"], "Dee");

  auto updated = call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"shipped"}})");
  ASSERT_FALSE(updated.IsError) << updated.Text[0];
  // The policy lists returning columns for this update, yet rows stays empty on this driver.
  EXPECT_EQ(*updated.StructuredJSON, R"({"rows":[],"row_count":0,"affected_rows":1})");
  EXPECT_EQ(row("get_orders_by_pk", R"({"id":1})")["status"], "shipped");

  auto line = call("update_order_lines_by_pk", R"({"pk":{"order_id":1,"line_no":1},"values":{"qty":7}})");
  ASSERT_FALSE(line.IsError) << line.Text[0];
  EXPECT_EQ(row("get_order_lines_by_pk", R"({"order_id":1,"line_no":1})")["qty"], 7);
  EXPECT_EQ(row("get_order_lines_by_pk", R"({"order_id":2,"line_no":1})")["qty"], 5) << "only the keyed row changes";

  auto deleted = call("soft_delete_orders_by_pk", R"({"id":2})");
  ASSERT_FALSE(deleted.IsError) << deleted.Text[0];
  EXPECT_NE(deleted.StructuredJSON->find(R"("affected_rows":1)"), std::string::npos) << *deleted.StructuredJSON;
  // A soft delete only fills deleted_at: the row stays in the table and the get tool still finds
  // it.
  EXPECT_FALSE(row("get_orders_by_pk", R"({"id":2})")["deleted_at"].is_null());

  auto bumped = call("call_bump_status", R"({"p_id":3,"p_status":"refunded"})");
  ASSERT_FALSE(bumped.IsError) << bumped.Text[0];
  // A procedure answer has neither affected_rows nor truncated, unlike those of mutations and
  // searches.
  EXPECT_EQ(*bumped.StructuredJSON, R"({"rows":[],"row_count":0})");
  EXPECT_EQ(row("get_orders_by_pk", R"({"id":3})")["status"], "refunded");

  // The first result set is the answer; the second is drained so the connection stays usable.
  auto listed = call("call_orders_of", R"({"p_customer":1})");
  ASSERT_FALSE(listed.IsError) << listed.Text[0];
  // The amount keeps its trailing zero, 10.50, which a trip through a double would print as 10.5.
  // Order 2 is listed although it was soft-deleted above.
  EXPECT_EQ(*listed.StructuredJSON, R"({"rows":[{"amount":10.50,"id":1,"placed_at":"2024-05-01T10:00:00Z"},)"
                                    R"({"amount":99.99,"id":2,"placed_at":"2024-05-01T10:00:00Z"}],"row_count":2})");
  // Repeated calls are likely to reuse a pooled connection. MySQL refuses a new statement while
  // results of the last one are unread, so a result set left behind would show up here.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(call("call_orders_of", R"({"p_customer":2})").IsError);

  auto es = entries();
  EXPECT_EQ(es[0].Message, "affected 1 row(s), returned 0 row(s)");
  EXPECT_EQ(es[0].Verdict, "allowed");
}

// truncated says whether rows exist past the page (orders: 4 rows, cap 10).
TEST_F(MySQLToolsTest, TruncatedSaysWhetherMoreRowsExist) {
  struct Case {
    std::string tool, args;
    int64_t rows;
    bool truncated;
  } cases[] = {
      {"search_orders", R"({"limit":4})", 4, false},
      {"search_orders", R"({"limit":3})", 3, true},
      {"get_orders_by_pk", R"({"id":1})", 1, false},
      {"get_order_lines_by_pk", R"({"order_id":1,"line_no":2})", 1, false},
      {"aggregate_orders", R"({"function":"count","group_by":["status"],"limit":1})", 1, true},
  };
  // Limits 4 and 3 both give a full page, yet only the second leaves a row behind, so truncated
  // cannot be derived from the page being full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r.IsError) << r.Text[0];
    auto payload = nlohmann::json::parse(*r.StructuredJSON);
    // The array length and the reported count are checked separately, so neither can drift from
    // the other.
    EXPECT_EQ(payload["rows"].size(), static_cast<size_t>(c.rows));
    EXPECT_EQ(payload["row_count"], c.rows);
    EXPECT_EQ(payload["truncated"], c.truncated);
  }
}

TEST_F(MySQLToolsTest, RefusalsFailuresAndTimeout) {
  // The audit checks at the end rely on the order of these calls: masked filter 0, long email 1,
  // unmatched update 2, slow query 3, final read 4.
  auto masked = call("search_customers", R"({"filters":[{"column":"ssn","op":"eq","value":"x"}]})");
  EXPECT_EQ(masked.Text[0], "column \"ssn\" is restricted by policy");

  // A value the server refuses ends as an error carrying the server's message.
  auto tooLong = call("create_customers", nlohmann::json{{"email", std::string(300, 'a')}}.dump());
  ASSERT_TRUE(tooLong.IsError);
  // The 300 letters exceed the advertised maxLength of 255, but the refusal is the server's own:
  // the schema limit does not stop the call beforehand.
  EXPECT_NE(tooLong.Text[0].find("Data too long for column 'email'"), std::string::npos) << tooLong.Text[0];

  // An update that matches no row changes nothing and says so.
  auto none = call("update_order_lines_by_pk", R"({"pk":{"order_id":9,"line_no":9},"values":{"qty":1}})");
  ASSERT_FALSE(none.IsError) << none.Text[0];
  EXPECT_NE(none.StructuredJSON->find(R"("affected_rows":0)"), std::string::npos) << *none.StructuredJSON;

  // Reading this relation has to take longer than the policy's query_timeout of 1s, even for a
  // single row.
  auto slow = call("search_slow_orders", R"({"limit":1})");
  ASSERT_TRUE(slow.IsError);
  EXPECT_EQ(slow.Text[0], "mysql: executing query: context deadline exceeded");
  // The pool still serves after the interrupted statement.
  EXPECT_FALSE(call("get_orders_by_pk", R"({"id":1})").IsError);

  auto es = entries();
  ASSERT_EQ(es.size(), 5u);
  // "blocked" marks a refusal by policy, "error" a call that failed while running.
  EXPECT_EQ(es[0].Verdict, "blocked");
  EXPECT_EQ(es[1].Verdict, "error");
  EXPECT_EQ(es[3].Verdict, "error");
  EXPECT_EQ(es[3].Message, slow.Text[0]);
}

TEST_F(MySQLToolsTest, SchemaOverview) {
  auto overview = nlohmann::json::parse(*call("schema_overview", "").StructuredJSON);
  std::vector<std::string> names;
  for (const auto& rel : overview["relations"]) names.push_back(rel["name"]);
  // The order is fixed because the checks below pick relations by position: 3 is orders, 0 is
  // customers.
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "notes", "order_lines", "orders", "slow_orders"}));
  auto orders = overview["relations"][3];
  EXPECT_EQ(orders["foreign_keys"],
            nlohmann::json::parse(R"([{"columns":["customer_id"],"ref_table":"customers","ref_columns":["id"]}])"));
  // The masked column is missing from the metadata too, so its existence is not revealed.
  for (const auto& col : overview["relations"][0]["columns"]) EXPECT_NE(col["name"], "ssn");
  EXPECT_EQ(overview["procedures"].size(), 2u);
}

}  // namespace
}  // namespace velmo
