// The driver against the scratch MariaDB server: introspection of the fixture schema, reads,
// mutations and procedure calls, value conversion.
#include "driver/mysql/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/mysql/mysql_test_support.h"

namespace velmo::driver::mysql {
namespace {

using query::Value;
using query::ValueList;
using schema::LogicalType;
using schema::RelationKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares the introspected model with the fixture schema: relations and their order, columns,
// keys, comments and procedure parameters. Lookups return null for an unknown name, hence the
// ASSERT before each table pointer is used.
TEST_F(MySQLFixture, IntrospectionMatchesTheFixture) {
  auto model = driver_->Introspect(Context::Background());
  ASSERT_TRUE(model.has_value()) << model.error().message();

  std::vector<std::string> names;
  // Views sit in the same list as tables and differ only in Kind, so customer_totals and slow_view
  // are expected among the names.
  for (const auto& t : model->Tables) names.push_back(t.Name);
  // In the order the server sorts the names.
  EXPECT_EQ(names, (std::vector<std::string>{"call_marks", "customers", "customer_totals", "odd`names", "orders",
                                             "order_lines", "shipments", "slow_view", "type_samples"}));

  const auto* customers = model->FindTable("customers");
  ASSERT_NE(customers, nullptr);
  EXPECT_EQ(customers->Kind, RelationKind::kTable);
  EXPECT_EQ(customers->Comment, "people who buy");
  EXPECT_EQ(customers->PrimaryKey, (std::vector<std::string>{"id"}));
  struct ColumnWant {
    std::string name;
    LogicalType type;
    bool nullable;
    // 0 stands for no length limit, as for the integer and timestamp columns here; the text
    // columns carry their length in characters.
    int64_t maxLength;
    std::string comment;
  };
  const ColumnWant wantColumns[] = {
      {"id", LogicalType::kInteger, false, 0, "customer number"},  {"name", LogicalType::kText, false, 100, ""},
      {"email", LogicalType::kText, true, 255, "contact address"}, {"region", LogicalType::kText, false, 5, ""},
      {"deleted_at", LogicalType::kTimestamp, true, 0, ""},
  };
  // Must stop the test on a mismatch, because the loop below uses one index for both arrays.
  ASSERT_EQ(customers->Columns.size(), std::size(wantColumns));
  for (size_t i = 0; i < customers->Columns.size(); ++i) {
    const auto& got = customers->Columns[i];
    const auto& want = wantColumns[i];
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.Type, want.type) << want.name;
    EXPECT_EQ(got.Nullable, want.nullable) << want.name;
    EXPECT_EQ(got.MaxLength, want.maxLength) << want.name;
    EXPECT_EQ(got.Comment, want.comment) << want.name;
  }

  const auto* view = model->FindTable("customer_totals");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Kind, RelationKind::kView);
  // A view has no key of its own, so the list must be empty and not borrowed from the table
  // underneath.
  EXPECT_TRUE(view->PrimaryKey.empty());
  ASSERT_EQ(view->Columns.size(), 3u);
  EXPECT_EQ(view->Columns[2].Name, "total");
  // The model knows the total only as kFloat, although reading the view gives exact Decimal cells
  // such as 19.75.
  EXPECT_EQ(view->Columns[2].Type, LogicalType::kFloat);

  const auto* lines = model->FindTable("order_lines");
  ASSERT_NE(lines, nullptr);
  // The order of the key columns counts: order_id comes before line_no, as in the key's
  // definition.
  EXPECT_EQ(lines->PrimaryKey, (std::vector<std::string>{"order_id", "line_no"}));

  const auto* shipments = model->FindTable("shipments");
  ASSERT_NE(shipments, nullptr);
  // Two keys over three columns: the pair order_id and line_no must be grouped into one foreign
  // key. Treating each column as a key would give three.
  ASSERT_EQ(shipments->ForeignKeys.size(), 2u);
  EXPECT_EQ(shipments->ForeignKeys[0].Columns, (std::vector<std::string>{"customer_id"}));
  EXPECT_EQ(shipments->ForeignKeys[0].RefTable, "customers");
  EXPECT_EQ(shipments->ForeignKeys[1].Columns, (std::vector<std::string>{"order_id", "line_no"}));
  EXPECT_EQ(shipments->ForeignKeys[1].RefTable, "order_lines");
  EXPECT_EQ(shipments->ForeignKeys[1].RefColumns, (std::vector<std::string>{"order_id", "line_no"}));

  // The model holds names in raw form. The backtick is an ordinary character here, and quoting is
  // left to the SQL builder.
  const auto* odd = model->FindTable("odd`names");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->PrimaryKey, (std::vector<std::string>{"we`ird"}));

  std::vector<std::string> procs;
  for (const auto& p : model->Procedures) procs.push_back(p.Name);
  EXPECT_EQ(procs,
            (std::vector<std::string>{"archive_customer", "bump", "customers_in_region", "last_order", "slow_mark"}));
  const auto* region = model->FindProcedure("customers_in_region");
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->Comment, "customers of one region");
  ASSERT_EQ(region->Params.size(), 2u);
  EXPECT_EQ(region->Params[0].Name, "p_region");
  EXPECT_EQ(region->Params[0].Type, LogicalType::kText);
  EXPECT_EQ(region->Params[1].Type, LogicalType::kInteger);
  // INOUT parameters are inputs; OUT parameters are not.
  EXPECT_EQ(model->FindProcedure("bump")->Params.size(), 2u);
  // last_order also has an OUT parameter, which is left out, so one entry remains. Calling the
  // procedure with just that entry fails on the server for having too few arguments.
  ASSERT_EQ(model->FindProcedure("last_order")->Params.size(), 1u);
  EXPECT_EQ(model->FindProcedure("last_order")->Params[0].Name, "p_customer");
}

// Pins the logical type of a column for every type in the sample table. Binary types, SET, YEAR
// and BIT are expected as kUnknown, so giving one of them a real type means changing this table
// too.
TEST_F(MySQLFixture, IntrospectionMapsEveryCatalogueType) {
  auto model = driver_->Introspect(Context::Background());
  ASSERT_TRUE(model.has_value()) << model.error().message();
  const auto* t = model->FindTable("type_samples");
  ASSERT_NE(t, nullptr);
  // MariaDB stores JSON as LONGTEXT and BOOLEAN as TINYINT(1), REAL as DOUBLE.
  const std::map<std::string, LogicalType> want = {
      {"id", LogicalType::kInteger},
      {"c_tinyint", LogicalType::kInteger},
      {"c_bool", LogicalType::kInteger},
      {"c_boolean", LogicalType::kInteger},
      {"c_smallint", LogicalType::kInteger},
      {"c_mediumint", LogicalType::kInteger},
      {"c_int", LogicalType::kInteger},
      {"c_bigint", LogicalType::kInteger},
      {"c_ubigint", LogicalType::kInteger},
      {"c_float", LogicalType::kFloat},
      {"c_double", LogicalType::kFloat},
      {"c_real", LogicalType::kFloat},
      {"c_decimal", LogicalType::kFloat},
      {"c_numeric", LogicalType::kFloat},
      {"c_char", LogicalType::kText},
      {"c_varchar", LogicalType::kText},
      {"c_text", LogicalType::kText},
      {"c_tinytext", LogicalType::kText},
      {"c_mediumtext", LogicalType::kText},
      {"c_longtext", LogicalType::kText},
      {"c_enum", LogicalType::kText},
      {"c_date", LogicalType::kTimestamp},
      {"c_time", LogicalType::kTimestamp},
      {"c_datetime", LogicalType::kTimestamp},
      {"c_timestamp", LogicalType::kTimestamp},
      {"c_json", LogicalType::kText},
      {"c_blob", LogicalType::kUnknown},
      {"c_binary", LogicalType::kUnknown},
      {"c_varbinary", LogicalType::kUnknown},
      {"c_set", LogicalType::kUnknown},
      {"c_year", LogicalType::kUnknown},
      {"c_bit", LogicalType::kUnknown},
  };
  // Equal sizes together with the lookup by name make the match exact: a new column in the fixture
  // fails the size check, and a renamed one makes at() throw.
  ASSERT_EQ(t->Columns.size(), want.size());
  for (const auto& c : t->Columns) EXPECT_EQ(c.Type, want.at(c.Name)) << c.Name;
  // The lengths are the declared ones, 20 and 3, and not those of any stored value.
  EXPECT_EQ(t->FindColumn("c_varchar")->MaxLength, 20);
  EXPECT_EQ(t->FindColumn("c_char")->MaxLength, 3);
}

// Without a default database there is no schema to describe. That must give an empty model and not
// an error, nor the tables of other databases on the server.
TEST(MySQLIntrospect, ADSNWithoutDatabaseGivesAnEmptyModel) {
  VELMO_REQUIRE_MYSQL(serverDSN);
  // Takes the server's DSN and blanks only the database name, so the login and address stay valid
  // and the ping in New succeeds.
  auto dsn = WithDatabase(serverDSN, "");
  ASSERT_TRUE(dsn.has_value());
  auto drv = New(config::Database{"mysql", *dsn});
  ASSERT_TRUE(drv.has_value()) << drv.error().message();
  auto model = (*drv)->Introspect(Context::Background());
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_TRUE(model->Tables.empty());
  EXPECT_TRUE(model->Procedures.empty());
  (*drv)->Close();
}

// The first two DSNs fail while being parsed, before any connection is tried. The third parses and
// fails at the ping, which is why its prefix is "connecting" and not "opening connection".
TEST(MySQLNew, RefusesBadDSNsAndUnreachableServers) {
  struct Case {
    std::string dsn;
    // Only the start is fixed, since the rest of a connection error depends on the system's own
    // wording.
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"app:s3cret@tcp(127.0.0.1:3306", "mysql: opening connection: invalid DSN: missing the slash"},
      {"app:s3cret@carrier(pigeon)/db", "mysql: opening connection: invalid DSN: unknown network type \"carrier\""},
      // Port 1 on loopback refuses connections at once.
      {"app:s3cret@tcp(127.0.0.1:1)/db", "mysql: connecting: Error 2002 (HY000): "},
  };
  for (const auto& c : cases) {
    auto drv = New(config::Database{"mysql", c.dsn});
    ASSERT_FALSE(drv.has_value()) << c.dsn;
    EXPECT_THAT(drv.error().message(), StartsWith(c.wantPrefix));
    // The password is part of each DSN in the table, and error messages can end up in logs, so no
    // failure may repeat it.
    EXPECT_THAT(drv.error().message(), ::testing::Not(HasSubstr("s3cret")));
  }
}

// The scratch server has no TLS set up: a DSN that requires TLS must not end up in plain text.
TEST(MySQLNew, RequiredTLSIsNeverDowngraded) {
  VELMO_REQUIRE_MYSQL(serverDSN);
  struct Case {
    std::string param;
    std::string wantError;  // empty: connects
  };
  // The two refusals come from different places. With skip-verify the driver itself notices that
  // the link is not encrypted, so there is no error number; with true the client library fails
  // with 2026. The modes preferred and false accept plain text and must connect.
  const Case cases[] = {
      {"tls=skip-verify", "mysql: connecting: TLS is required but the server did not set up an encrypted connection"},
      {"tls=true", "mysql: connecting: Error 2026 (HY000): "},
      {"tls=preferred", ""},
      {"tls=false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    // Adds the parameter with a question mark, so the server DSN must not already carry parameters
    // of its own.
    auto drv = New(config::Database{"mysql", serverDSN + "?" + c.param});
    if (c.wantError.empty()) {
      ASSERT_TRUE(drv.has_value()) << drv.error().message();
      (*drv)->Close();
      // The connection was expected, so the error checks below do not apply.
      continue;
    }
    ASSERT_FALSE(drv.has_value());
    EXPECT_THAT(drv.error().message(), StartsWith(c.wantError));
  }
}

// Goes through the registry instead of calling New directly, which proves that the registered
// function builds a working driver from the same configuration.
TEST_F(MySQLFixture, RegisteredUnderItsName) {
  Registry registry;
  RegisterDriver(registry);
  auto drv = registry.New(config::Database{"mysql", scratch_->DSN()});
  ASSERT_TRUE(drv.has_value()) << drv.error().message();
  EXPECT_EQ((*drv)->Name(), "mysql");
  (*drv)->Close();
  // Names are matched exactly, with case: "MySQL" finds no driver although "mysql" does.
  EXPECT_FALSE(registry.New(config::Database{"MySQL", scratch_->DSN()}).has_value());
}

// Runs read plans from filter to page and compares the cells with their types, so an integer
// returned as text or a decimal returned as a float fails.
TEST_F(MySQLFixture, ExecuteReadsFilteredOrderedPages) {
  struct Case {
    std::string name;
    query::QueryPlan plan;
    std::vector<std::vector<Cell>> want;
  };
  // The value is optional because is_null and not_null take none; leaving it out differs from
  // passing a NULL value.
  auto filter = [](std::string col, std::string op, std::optional<Value> v = std::nullopt) {
    return query::Filter{std::move(col), std::move(op), std::move(v)};
  };
  // A page asks for one row more than its limit: with limit 1 and offset 1, ids 2 and 3 come back,
  // and the extra row tells the caller that more follow. Cid has no orders, so the view lists him
  // with 0.00 while the grouped sum leaves him out. The backtick case expects no rows and only
  // proves that the quoted names form a valid statement.
  const Case cases[] = {
      {"eq",
       {.Table = "customers", .Columns = {"id", "name"}, .Filters = {filter("id", "eq", Value(2))}, .Limit = 10},
       {{int64_t{2}, std::string("Bob")}}},
      {"in list, descending",
       {.Table = "customers",
        .Columns = {"id"},
        .Filters = {filter("id", "in", Value(ValueList{Value(1), Value(3), Value(9)}))},
        .OrderBy = {{"id", true}},
        .Limit = 10},
       {{int64_t{3}}, {int64_t{1}}}},
      {"ilike follows the case-insensitive collation",
       {.Table = "customers", .Columns = {"name"}, .Filters = {filter("name", "ilike", Value("a%"))}, .Limit = 10},
       {{std::string("Ann")}}},
      {"is_null and limit/offset: one row past the limit comes back for the caller to drop",
       {.Table = "customers",
        .Columns = {"id"},
        .Filters = {filter("deleted_at", "is_null")},
        .OrderBy = {{"id", false}},
        .Limit = 1,
        .Offset = 1},
       {{int64_t{2}}, {int64_t{3}}}},
      {"not_null",
       {.Table = "customers",
        .Columns = {"email"},
        .Filters = {filter("email", "not_null"), filter("id", "gt", Value(1))},
        .Limit = 5},
       {{std::string("cid@example.com")}}},
      {"timestamp filter bound as UTC date-time",
       {.Table = "orders",
        .Columns = {"id", "placed_at"},
        .Filters = {filter("placed_at", "gte", Value(*parseRFC3339("2024-05-02T11:30:00Z")))},
        .OrderBy = {{"id", false}},
        .Limit = 10},
       {{int64_t{11}, std::string("2024-05-02T11:30:00Z")}, {int64_t{12}, std::string("2024-05-03T09:15:00Z")}}},
      {"view",
       {.Table = "customer_totals", .Columns = {"name", "total"}, .OrderBy = {{"id", false}}, .Limit = 10},
       {{std::string("Ann"), Decimal{"19.75"}},
        {std::string("Bob"), Decimal{"100.00"}},
        {std::string("Cid"), Decimal{"0.00"}}}},
      {"sum grouped and ordered by the aggregate",
       {.Table = "orders",
        .OrderBy = {{"value", true}},
        .Limit = 10,
        .Agg = query::Aggregate{"sum", "amount", {"customer_id"}}},
       {{int64_t{2}, Decimal{"100.00"}}, {int64_t{1}, Decimal{"19.75"}}}},
      {"count of rows",
       {.Table = "order_lines",
        .Filters = {filter("sku", "eq", Value("SKU-0001"))},
        .Limit = 1,
        .Agg = query::Aggregate{"count", "", {}}},
       {{int64_t{2}}}},
      {"backtick names",
       {.Table = "odd`names", .Columns = {"we`ird", "value"}, .OrderBy = {{"value", false}}, .Limit = 5},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = driver_->Execute(Context::Background(), c.plan);
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    // The order of rows is part of the comparison, so a case that expects several rows needs an
    // OrderBy to be stable.
    EXPECT_EQ(rs->Rows, c.want);
  }
}

// Covers column naming for aggregates and the two kinds of failure: one reported by the server,
// one found while the SQL is built.
TEST_F(MySQLFixture, ExecuteReportsColumnsAndStatementErrors) {
  auto rs = driver_->Execute(Context::Background(), {.Table = "orders",
                                                     .OrderBy = {{"value", false}},
                                                     .Limit = 5,
                                                     .Agg = query::Aggregate{"max", "amount", {"customer_id"}}});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // Grouping columns come first and the aggregate follows under the fixed name "value", which is
  // also the name a plan uses to sort by it.
  EXPECT_EQ(rs->Columns, (std::vector<std::string>{"customer_id", "value"}));

  // The plan is well formed, so the missing table is noticed only by the server. Its message names
  // the table together with the database.
  auto missing = driver_->Execute(Context::Background(), {.Table = "nope", .Columns = {"id"}, .Limit = 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("mysql: executing query: Error 1146 (42S02): Table '{}.nope' doesn't exist", scratch_->Name()));

  // An empty list would become IN (), which MySQL rejects as a syntax error. The builder refuses
  // it first, so the message names the column and has no driver prefix.
  auto badOp = driver_->Execute(
      Context::Background(),
      {.Table = "customers", .Columns = {"id"}, .Filters = {{"id", "in", Value(ValueList{})}}, .Limit = 1});
  ASSERT_FALSE(badOp.has_value());
  EXPECT_EQ(badOp.error().message(), "in filter for \"id\" requires a non-empty array");
}

}  // namespace
}  // namespace velmo::driver::mysql
