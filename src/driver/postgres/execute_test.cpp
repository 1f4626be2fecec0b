// Execute, Mutate and CallProcedure against the shop fixture on a scratch database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/postgres/postgres.h"
#include "query/build.h"
#include "support/pgscratch.h"
#include "support/testdb.h"

namespace velmo::driver::postgres {
namespace {

using nlohmann::json;
using query::Filter;
using query::MutationPlan;
using query::QueryPlan;
using query::Value;
using query::ValueList;
using Row = std::vector<Cell>;

// The ids are fixed so that the tests can name rows by number. The setval call moves the customers
// sequence past them, so the next insert without an id gets 4, which MutationsReturnRowsAndCounts
// expects. Row 1 of all_types fills the columns, row 2 leaves all but id unset, and row 3 holds
// the special values. The rows of the oddly named table go in as 2, then 1, so that a sorted read
// differs from insertion order.
const char* const kShopData = R"(
INSERT INTO customers (id, email, name, country, vip, created_at) VALUES
  (1, 'ann@example.com', 'Ann', 'NL', true, '2024-05-01 10:00:00+00'),
  (2, 'bob@example.com', 'Bob', 'US', false, '2024-05-02 11:30:00+00'),
  (3, 'cy@example.com', 'Cy', NULL, false, '2024-05-03 12:00:00.25+00');
SELECT setval('customers_id_seq', 3);
INSERT INTO orders (id, customer_id, status, total, placed_on) VALUES
  (10, 1, 'new', 12.50, '2024-05-01'), (11, 1, 'new', 100.00, '2024-05-02'),
  (12, 2, 'new', 7.25, '2024-05-02'), (13, 3, 'paid', 0.10, NULL);
INSERT INTO all_types VALUES (1, 'text', 'vc', 'ab', -2, 42, 9007199254740993, 1.5, 0.1, 12.50,
  123456789012345678901234567890.123456789, true, '2024-05-01 10:00:00.123456+02', '2024-05-01 10:00:00',
  '2024-02-29', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', '{"a": [1, 2]}', '{"b": null}', '\x00ff',
  '10:30:00', '1 day 2 hours', '{1,2}', 'calm');
INSERT INTO all_types (id) VALUES (2);
INSERT INTO all_types (id, c_real, c_double, c_numeric, c_decimal, c_timestamptz, c_date)
  VALUES (3, 'NaN', '-Infinity', 'NaN', 'Infinity', 'infinity', '0001-01-01');
INSERT INTO "odd ""names"" here" VALUES (2, 'x', 'X'), (1, 'y', 'Y');
)";

// The text must be a valid RFC 3339 time, because the parse result is dereferenced without a
// check; the tests pass literals only.
Time at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

// Leaving out v stores no value at all, as is_null and not_null need. That differs from passing a
// Value that is null.
Filter f(std::string col, std::string op, std::optional<Value> v = std::nullopt) {
  return Filter{std::move(col), std::move(op), std::move(v)};
}

// GoogleTest builds a new fixture object for each test, so each one starts from freshly loaded
// data and may change it freely. Tests act through drv_ and then check the stored rows through
// db_, so a result is not confirmed by the driver that produced it.
class ShopTest : public ::testing::Test {
 protected:
  // The order matters: the fixture creates the tables that kShopData fills, and the driver
  // connects once both are in place. A failed ASSERT leaves SetUp early, and GoogleTest then skips
  // the test body.
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("postgres/shop.sql"), "");
    ASSERT_EQ(db_->exec(kShopData), "");
    drv_ = connect();
    ASSERT_TRUE(drv_);
  }
  // TearDown runs even when SetUp failed, so drv_ may still be null here.
  // BuildErrorsComeBeforeAnyDatabaseWork has already closed the driver by this point, so Close has
  // to accept a second call.
  void TearDown() override {
    if (drv_) drv_->Close();
  }

  // A driver on the scratch database; extra is appended to the DSN (key=value form).
  std::unique_ptr<Driver> connect(const std::string& extra = "") {
    // The registry is local and is gone when this function returns, while the driver it made lives
    // on in the caller.
    Registry registry;
    RegisterDriver(registry);
    auto d = registry.New({"postgres", db_->dsn() + " " + extra});
    EXPECT_TRUE(d) << d.error().message();
    // A failure is recorded by the EXPECT above and reported as a null pointer, so callers assert
    // on the pointer before using it.
    return d ? std::move(*d) : nullptr;
  }

  std::unique_ptr<testing::PgScratch> db_;
  std::unique_ptr<Driver> drv_;
};

TEST_F(ShopTest, ValuesDecodeByColumnType) {
  // The fields are positional: table, columns, filters, order, limit, offset, aggregate. Sorting
  // by id fixes which row is compared with which expectation, and the limit of 10 is well above
  // the three rows stored.
  QueryPlan plan{
      "all_types",
      {"id",       "c_text",    "c_varchar", "c_char",    "c_smallint",    "c_integer",   "c_bigint", "c_real",
       "c_double", "c_numeric", "c_decimal", "c_boolean", "c_timestamptz", "c_timestamp", "c_date",   "c_uuid",
       "c_json",   "c_jsonb",   "c_bytea",   "c_time",    "c_interval",    "c_int_array", "c_mood"},
      {},
      {{"id", false}},
      10,
      0,
      std::nullopt};
  auto rs = drv_->Execute(Context::Background(), plan);
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->Columns, plan.Columns);
  ASSERT_EQ(rs->Rows.size(), 3u);
  // Several cells differ from the inserted text. The char value comes back padded with a blank,
  // 10:00 at +02 becomes 08:00 UTC, a timestamp without zone is read as UTC, the UUID turns to
  // lower case, and "2 hours" becomes "02:00:00". The bigint is 2^53 + 1, which a double cannot
  // hold, so a detour through floating point would show. The bytes need an explicit length of 2,
  // since the first one is NUL and would end a C string.
  Row full = {int64_t{1},
              std::string("text"),
              std::string("vc"),
              std::string("ab "),
              int64_t{-2},
              int64_t{42},
              int64_t{9007199254740993},
              1.5,
              0.1,
              Decimal{"12.50"},
              Decimal{"123456789012345678901234567890.123456789"},
              true,
              at("2024-05-01T08:00:00.123456Z"),
              at("2024-05-01T10:00:00Z"),
              at("2024-02-29T00:00:00Z"),
              std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
              JsonText{"{\"a\": [1, 2]}"},
              JsonText{"{\"b\": null}"},
              Bytes{std::string("\0\xff", 2)},
              std::string("10:30:00"),
              std::string("1 day 02:00:00"),
              std::string("{1,2}"),
              std::string("calm")};
  EXPECT_EQ(rs->Rows[0], full);
  // A default-constructed Cell stands for NULL, so only the id has to be filled in for the second
  // row.
  Row nulls(plan.Columns.size());
  nulls[0] = int64_t{2};
  EXPECT_EQ(rs->Rows[1], nulls);
  // Values that JSON numbers and times cannot carry arrive as text.
  Row special(plan.Columns.size());
  // The indexes count from zero through plan.Columns: 7 is c_real, 8 c_double, 9 c_numeric, 10
  // c_decimal, 12 c_timestamptz and 14 c_date. Inserting a column into the plan shifts them.
  special[0] = int64_t{3};
  special[7] = std::string("NaN");
  special[8] = std::string("-Infinity");
  special[9] = std::string("NaN");
  special[10] = std::string("Infinity");
  special[12] = std::string("infinity");
  // The first day of year 1 is expected as RFC 3339 text, not as a Time, although it is an
  // ordinary finite date to PostgreSQL.
  special[14] = std::string("0001-01-01T00:00:00Z");
  EXPECT_EQ(rs->Rows[2], special);
}

TEST_F(ShopTest, FiltersBindTheirValues) {
  // Selects the id column alone, so a result can be written as a list of numbers. The default
  // ascending order makes the row comparison exact, and the default limit of 100 exceeds any table
  // here.
  auto ids = [](std::string table, std::vector<Filter> filters, std::vector<query::Order> order = {{"id", false}},
                int64_t limit = 100, int64_t offset = 0) {
    return QueryPlan{std::move(table), {"id"}, std::move(filters), std::move(order), limit, offset, std::nullopt};
  };
  // Wraps each id in a row of one cell, matching the single column that ids() selects.
  auto rows = [](std::vector<int64_t> ids) {
    std::vector<Row> out;
    for (auto id : ids) out.push_back({id});
    return out;
  };
  // The expected ids follow from kShopData. 13:30 at +02:00 is 11:30 UTC, exactly Bob's
  // created_at, so gte must include the boundary and yields 2 and 3. Totals above 10.0 are 12.50
  // and 100.00, orders 10 and 11. With neq 2 in descending order 3 and 1 remain, and offset 1
  // skips the 3. Order 13 has no placed_on, so the date comparison cannot match it.
  struct Case {
    std::string name;
    QueryPlan plan;
    std::vector<Row> want;
  } cases[] = {
      {"in with integers", ids("customers", {f("id", "in", ValueList{1, 3})}), rows({1, 3})},
      {"in with text", ids("customers", {f("email", "in", ValueList{"bob@example.com", "zed"})}), rows({2})},
      {"in with timestamps as text", ids("customers", {f("created_at", "in", ValueList{"2024-05-01T10:00:00Z"})}),
       rows({1})},
      {"ilike pattern as given", ids("customers", {f("name", "ilike", "a%")}), rows({1})},
      {"time on timestamptz", ids("customers", {f("created_at", "gte", at("2024-05-02T13:30:00+02:00"))}),
       rows({2, 3})},
      {"time on date", ids("orders", {f("placed_on", "eq", at("2024-05-02T00:00:00Z"))}), rows({11, 12})},
      {"boolean", ids("customers", {f("vip", "eq", true)}), rows({1})},
      {"float on numeric", ids("orders", {f("total", "gt", 10.0)}), rows({10, 11})},
      {"null tests", ids("customers", {f("country", "is_null"), f("id", "not_null")}), rows({3})},
      {"neq, descending, limit and offset", ids("customers", {f("id", "neq", 2)}, {{"id", true}}, 1, 1), rows({1})},
      // The driver fetches one row past the plan's limit; the caller drops it.
      {"limit 0 fetches the one row past it", ids("customers", {}, {{"id", false}}, 0), rows({1})},
      {"limit 2 fetches three rows", ids("customers", {}, {{"id", false}}, 2), rows({1, 2, 3})},
      {"a value shaped like SQL is only a value", ids("customers", {f("name", "eq", "'; DROP TABLE customers; --")}),
       rows({})},
  };
  for (const auto& c : cases) {
    auto rs = drv_->Execute(Context::Background(), c.plan);
    ASSERT_TRUE(rs) << c.name << ": " << rs.error().message();
    EXPECT_EQ(rs->Rows, c.want) << c.name;
  }
  // Asked through the scratch database after the loop: the table still exists with its three rows,
  // so the text containing DROP TABLE was compared and not run.
  EXPECT_EQ(db_->query("SELECT count(*) FROM customers"), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(ShopTest, AggregatesAndQuotedNames) {
  // An aggregate comes back in a column called "value", after any grouping columns, and the order
  // clause can use that name. Customer 1 sums to 12.50 + 100.00 = 112.50 and so sorts first. In
  // the max case offset 1 skips customer 1, leaving 7.25 and 0.10. Without an aggregate, "value"
  // must mean the table's own column, which the last case sorts by.
  struct Case {
    std::string name;
    QueryPlan plan;
    std::vector<std::string> columns;
    std::vector<Row> want;
  } cases[] = {
      {"count of rows", {"customers", {}, {}, {}, 10, 0, query::Aggregate{"count", "", {}}}, {"value"}, {{int64_t{3}}}},
      {"sum by group ordered by the aggregate",
       {"orders",
        {},
        {f("status", "neq", "void")},
        {{"value", true}},
        10,
        0,
        query::Aggregate{"sum", "total", {"customer_id"}}},
       {"customer_id", "value"},
       {{int64_t{1}, Decimal{"112.50"}}, {int64_t{2}, Decimal{"7.25"}}, {int64_t{3}, Decimal{"0.10"}}}},
      {"max with offset",
       {"orders", {}, {}, {{"customer_id", false}}, 10, 1, query::Aggregate{"max", "total", {"customer_id"}}},
       {"customer_id", "value"},
       {{int64_t{2}, Decimal{"7.25"}}, {int64_t{3}, Decimal{"0.10"}}}},
      {"names with quotes, dots, blanks and a real column named value",
       {"odd \"names\" here",
        {"value", "a.b", "Mixed Case"},
        {f("a.b", "neq", "z")},
        {{"value", false}},
        10,
        0,
        std::nullopt},
       {"value", "a.b", "Mixed Case"},
       {{int64_t{1}, std::string("y"), std::string("Y")}, {int64_t{2}, std::string("x"), std::string("X")}}},
  };
  for (const auto& c : cases) {
    auto rs = drv_->Execute(Context::Background(), c.plan);
    ASSERT_TRUE(rs) << c.name << ": " << rs.error().message();
    EXPECT_EQ(rs->Columns, c.columns) << c.name;
    EXPECT_EQ(rs->Rows, c.want) << c.name;
  }
}

TEST_F(ShopTest, ExecuteErrors) {
  // Only the two ends of a message are compared, because the text between them is the server's own
  // wording. 42P01 is PostgreSQL's code for an undefined table and 22P02 for text that cannot be
  // read as the wanted type, here "seven" for an integer id. The NUL case gives the string length
  // 3 so that the byte survives construction. A build error carries no "postgres:" prefix.
  struct Case {
    std::string name;
    QueryPlan plan;
    std::string prefix, suffix;
  } cases[] = {
      {"server error",
       {"nope", {"id"}, {}, {}, 1, 0, std::nullopt},
       "postgres: executing query: ERROR: ",
       "(SQLSTATE 42P01)"},
      {"value of the wrong kind",
       {"customers", {"id"}, {f("id", "eq", "seven")}, {}, 1, 0, std::nullopt},
       "postgres: executing query: ERROR: ",
       "(SQLSTATE 22P02)"},
      {"text with a NUL byte",
       {"customers", {"id"}, {f("name", "eq", std::string("a\0b", 3))}, {}, 1, 0, std::nullopt},
       "postgres: executing query: parameter $1: text value holds a NUL byte, which PostgreSQL cannot store",
       ""},
      {"build error, unwrapped",
       {"customers", {}, {}, {}, 1, 0, std::nullopt},
       "query plan for \"customers\" has no columns",
       ""},
  };
  for (const auto& c : cases) {
    auto rs = drv_->Execute(Context::Background(), c.plan);
    ASSERT_FALSE(rs) << c.name;
    EXPECT_TRUE(rs.error().message().starts_with(c.prefix)) << c.name << ": " << rs.error().message();
    EXPECT_TRUE(rs.error().message().ends_with(c.suffix)) << c.name << ": " << rs.error().message();
  }
}

TEST_F(ShopTest, MutationsReturnRowsAndCounts) {
  // Country is given explicitly as null, while id and vip are left to the database. The returned
  // row must therefore show 4, the number after the sequence's 3, and false.
  MutationPlan insert{"customers",
                      "create",
                      {{"email", "dee@example.com"}, {"name", "Dee"}, {"country", Value()}},
                      {},
                      {"id", "email", "country", "vip"}};
  auto ins = drv_->Mutate(Context::Background(), insert);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->AffectedRows, 1);
  EXPECT_EQ(ins->Columns, (std::vector<std::string>{"id", "email", "country", "vip"}));
  EXPECT_EQ(ins->Rows, (std::vector<Row>{{int64_t{4}, std::string("dee@example.com"), Cell(), false}}));

  // Order for customer 4, the row inserted just above, so this step depends on that one. The plan
  // asks for no returned columns: the count is still 1, but Columns and Rows stay empty.
  MutationPlan quiet{"orders", "create", {{"customer_id", 4}, {"total", 1.5}}};
  auto q = drv_->Mutate(Context::Background(), quiet);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->AffectedRows, 1);
  EXPECT_TRUE(q->Columns.empty());
  EXPECT_TRUE(q->Rows.empty());

  // The trailing 1 is the ceiling on affected rows. Exactly one row changes, which shows that
  // reaching the ceiling is allowed and only going past it fails.
  MutationPlan update{"orders", "update_by_pk", {{"status", "paid"}}, {f("id", "eq", 12)}, {"id", "status"}, 1};
  auto up = drv_->Mutate(Context::Background(), update);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->AffectedRows, 1);
  EXPECT_EQ(up->Rows, (std::vector<Row>{{int64_t{12}, std::string("paid")}}));

  // No values are given; the last field names the column that marks a row as deleted.
  MutationPlan softDelete{"customers", "soft_delete_by_pk", {}, {f("id", "eq", 2)}, {"id", "deleted_at"},
                          1,           "deleted_at"};
  auto del = drv_->Mutate(Context::Background(), softDelete);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(del->AffectedRows, 1);
  ASSERT_EQ(del->Rows.size(), 1u);
  // The test does not know the moment of deletion, so it checks only that a time came back.
  EXPECT_TRUE(std::holds_alternative<Time>(del->Rows[0][1]));
  EXPECT_EQ(db_->query("SELECT id FROM customers WHERE deleted_at IS NOT NULL"),
            (std::vector<std::vector<std::string>>{{"2"}}));
  // Three customers from the data plus the one inserted above. The deleted one still counts,
  // because its row is marked and not removed.
  EXPECT_EQ(db_->query("SELECT count(*) FROM customers"), (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(ShopTest, AffectedRowCeilingRollsBack) {
  // The filter is on status and matches orders 10, 11 and 12, so three rows would change against a
  // ceiling of 1.
  MutationPlan plan{"orders", "update_by_pk", {{"status", "void"}}, {f("status", "eq", "new")}, {"id"}, 1};
  auto over = drv_->Mutate(Context::Background(), plan);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "postgres: mutation affected 3 rows, exceeding max_affected_rows 1");
  // Finding all three orders still "new" proves that the update was undone, and not merely
  // reported as an error.
  EXPECT_EQ(db_->query("SELECT count(*) FROM orders WHERE status = 'new'"),
            (std::vector<std::vector<std::string>>{{"3"}}));

  // Zero means no ceiling. The same plan then changes all three rows, which also shows that the
  // ceiling alone stopped the first attempt.
  plan.MaxAffectedRows = 0;
  auto unlimited = drv_->Mutate(Context::Background(), plan);
  ASSERT_TRUE(unlimited) << unlimited.error().message();
  EXPECT_EQ(unlimited->AffectedRows, 3);
  EXPECT_EQ(unlimited->Rows.size(), 3u);
  EXPECT_EQ(db_->query("SELECT count(*) FROM orders WHERE status = 'void'"),
            (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(ShopTest, FailedMutationLeavesAReusableConnection) {
  // With a single connection in the pool, each call below has to reuse the one on which the
  // previous call failed. With more, a connection left in a bad state could go unnoticed.
  auto one = connect("pool_max_conns=1");
  ASSERT_TRUE(one);
  MutationPlan dup{"customers", "create", {{"email", "ann@example.com"}, {"name", "Ann again"}}, {}, {"id"}};
  // The second attempt must fail with the same unique violation, 23505. If the first had left its
  // transaction open, the server would answer with its aborted-transaction error instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = one->Mutate(Context::Background(), dup);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("postgres: executing mutation: ERROR: ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("(SQLSTATE 23505)")) << r.error().message();
  }
  // A new email address on the same connection has to succeed, so the failures have left nothing
  // behind that blocks later work.
  MutationPlan ok{"customers", "create", {{"email", "eve@example.com"}, {"name", "Eve"}}, {}, {"name"}};
  auto r = one->Mutate(Context::Background(), ok);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows, (std::vector<Row>{{std::string("Eve")}}));
  // TearDown closes only drv_, so this extra driver is closed here.
  one->Close();
}

TEST_F(ShopTest, BuildErrorsComeBeforeAnyDatabaseWork) {
  drv_->Close();  // any database work would now fail with a pool error
  auto m = drv_->Mutate(Context::Background(), MutationPlan{"customers", "create"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "insert for \"customers\" has no values");
  auto c = drv_->CallProcedure(Context::Background(), {"log_activity", {}, {"p_kind"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "procedure \"log_activity\" missing required parameter \"p_kind\"");
  // "like" is not among the supported operators, although "ilike" is. The error names the operator
  // and says nothing of the closed pool, so the plan was rejected first.
  auto e = drv_->Execute(Context::Background(), {"customers", {"id"}, {f("id", "like", 1)}, {}, 1, 0, std::nullopt});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unsupported operator \"like\"");
  // The counter-check: a well-formed plan does reach the pool and fails there. Without it, the
  // three errors above would not prove that they came before any database work.
  auto closed = drv_->Execute(Context::Background(), {"customers", {"id"}, {}, {}, 1, 0, std::nullopt});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "postgres: executing query: connection pool is closed");
}

TEST_F(ShopTest, ProceduresTakeJSONArguments) {
  query::ProcedureCallPlan call = query::BuildProcedureCall(
      "log_activity", {{"p_kind", "signup"}, {"p_amount", 3}, {"p_detail", json::parse(R"({"a":[1,"x"]})")}},
      {"p_kind", "p_amount", "p_detail"});
  auto rs = drv_->CallProcedure(Context::Background(), call);
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_TRUE(rs->Columns.empty());
  EXPECT_TRUE(rs->Rows.empty());
  // The same plan is called again with one argument changed to JSON null, which must reach the
  // procedure as SQL NULL.
  call.Params["p_amount"] = nullptr;
  ASSERT_TRUE(drv_->CallProcedure(Context::Background(), call));
  // The coalesce makes a NULL amount visible as the word null. The detail text has blanks that the
  // argument lacked, because it is printed by the server from its stored value.
  EXPECT_EQ(db_->query("SELECT kind, coalesce(amount::text, 'null'), detail::text FROM activity ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"signup", "3", R"({"a": [1, "x"]})"},
                                                   {"signup", "null", R"({"a": [1, "x"]})"}}));

  // JSON has no kind for times, dates or UUIDs, so these travel as strings and must still fit the
  // declared parameters. The integer 1, the nested payload and the null are there for the same
  // reason. Only the success of the call is checked.
  query::ProcedureCallPlan typed =
      query::BuildProcedureCall("typed_params",
                                {{"p_at", "2024-05-01T10:00:00Z"},
                                 {"p_day", "2024-05-01"},
                                 {"p_ref", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
                                 {"p_flag", true},
                                 {"p_amount", 12.5},
                                 {"p_ratio", 1},
                                 {"p_payload", json::parse(R"({"k":[true,null]})")},
                                 {"p_tags", nullptr}},
                                {"p_at", "p_day", "p_ref", "p_flag", "p_amount", "p_ratio", "p_payload", "p_tags"});
  auto t = drv_->CallProcedure(Context::Background(), typed);
  EXPECT_TRUE(t) << t.error().message();

  // The plan builds without trouble, since no parameter is required, so the error comes from the
  // server and carries the prefix for procedure calls.
  auto missing = drv_->CallProcedure(Context::Background(), {"no_such_procedure", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("postgres: calling procedure: ERROR: "))
      << missing.error().message();
}

// OUT parameters take a NULL argument in the call, and the procedure's answer row (OUT and
// INOUT values) comes back as the result.
TEST_F(ShopTest, ProceduresWithOutParametersAnswerWithTheirRow) {
  // The plan names only a and c; b is the OUT parameter and is not supplied. From a = 7 and c =
  // "n=" the answer is b = "7" and c = "n=7", in the order b, c.
  auto r = drv_->CallProcedure(Context::Background(), {"mixed_modes", {{"a", 7}, {"c", "n="}}, {"a", "c"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Columns, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(r->Rows, (std::vector<Row>{{std::string("7"), std::string("n=7")}}));

  // Arguments follow the plan's order, whatever the declaration order.
  auto swapped = drv_->CallProcedure(Context::Background(), {"mixed_modes", {{"a", 1}, {"c", "x"}}, {"c", "a"}});
  // With the arguments listed as c, a, the result still has a = 1 in b and "x1" in c. Binding them
  // by declared position would have put "x" into a.
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(swapped->Rows, (std::vector<Row>{{std::string("1"), std::string("x1")}}));
}

}  // namespace
}  // namespace velmo::driver::postgres
