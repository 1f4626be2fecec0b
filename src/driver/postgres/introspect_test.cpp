// Introspection of the shop fixture on a scratch database of the test server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "driver/postgres/postgres.h"
#include "driver/postgres/postgres_impl.h"
#include "support/pgscratch.h"
#include "support/testdb.h"

namespace velmo::driver::postgres {
namespace {

using schema::LogicalType;

// Every field of the model, one line per item, for whole-model comparisons.
std::string dump(const schema::SchemaModel& m) {
  std::string out;
  for (const auto& t : m.Tables) {
    out += fmt::format("{} {} {}\n", schema::ToString(t.Kind), quote(t.Name), quote(t.Comment));
    for (const auto& c : t.Columns)
      out += fmt::format("  {} {} {} {} {}\n", c.Name, schema::ToString(c.Type), c.Nullable ? "null" : "not-null",
                         c.MaxLength, quote(c.Comment));
    if (!t.PrimaryKey.empty()) out += "  pk " + list(t.PrimaryKey) + "\n";
    for (const auto& fk : t.ForeignKeys)
      out += fmt::format("  fk {} -> {}{}\n", list(fk.Columns), fk.RefTable, list(fk.RefColumns));
  }
  for (const auto& p : m.Procedures) {
    out += fmt::format("procedure {} {}\n", p.Name, quote(p.Comment));
    for (const auto& a : p.Params)
      out += fmt::format("  {} {} {}\n", a.Name, schema::ToString(a.Type), a.Nullable ? "null" : "not-null");
  }
  return out;
}

Result<std::unique_ptr<Driver>> connect(const std::string& dsn) {
  Registry registry;
  RegisterDriver(registry);
  return registry.New({"postgres", dsn});
}

const char* const kShopTables = R"(table "activity" ""
  id integer not-null 0 ""
  kind text not-null 0 ""
  amount integer null 0 ""
  detail unknown null 0 ""
  pk [id]
table "all_types" ""
  id integer not-null 0 ""
  c_text text null 0 ""
  c_varchar text null 40 ""
  c_char text null 3 ""
  c_smallint integer null 0 ""
  c_integer integer null 0 ""
  c_bigint integer null 0 ""
  c_real float null 0 ""
  c_double float null 0 ""
  c_numeric float null 0 ""
  c_decimal float null 0 ""
  c_boolean boolean null 0 ""
  c_timestamptz timestamp null 0 ""
  c_timestamp timestamp null 0 ""
  c_date timestamp null 0 ""
  c_uuid uuid null 0 ""
  c_json unknown null 0 ""
  c_jsonb unknown null 0 ""
  c_bytea unknown null 0 ""
  c_time unknown null 0 ""
  c_interval unknown null 0 ""
  c_int_array unknown null 0 ""
  c_mood unknown null 0 ""
  pk [id]
view "big_spenders" "Customers by money spent"
  id integer null 0 ""
  name text null 0 ""
  spent float null 0 ""
table "customers" "People who place orders"
  id integer not-null 0 ""
  email text not-null 120 "Login address"
  name text not-null 0 ""
  country text null 2 ""
  vip boolean not-null 0 ""
  created_at timestamp not-null 0 ""
  deleted_at timestamp null 0 ""
  pk [id]
table "events" ""
  id integer not-null 0 ""
  happened_on timestamp not-null 0 ""
  kind text null 0 ""
  customer_id integer null 0 ""
  pk [id happened_on]
  fk [customer_id] -> customers[id]
table "notes" ""
  body text null 0 ""
  supplier_id integer null 0 ""
table "odd \"names\" here" ""
  value integer null 0 ""
  a.b text null 0 ""
  Mixed Case text null 0 ""
table "order_lines" ""
  order_id integer not-null 0 ""
  line_no integer not-null 0 ""
  sku text not-null 0 ""
  qty integer not-null 0 "Units ordered"
  pk [order_id line_no]
  fk [order_id] -> orders[id]
table "orders" ""
  id integer not-null 0 ""
  customer_id integer not-null 0 ""
  status text not-null 20 ""
  total float not-null 0 ""
  placed_on timestamp null 0 ""
  deleted_at timestamp null 0 ""
  pk [id]
  fk [customer_id] -> customers[id]
table "shipments" ""
  id uuid not-null 0 ""
  ord integer not-null 0 ""
  line integer not-null 0 ""
  carrier text null 0 ""
  pk [id]
  fk [line ord] -> order_lines[line_no order_id]
  fk [ord] -> orders[id]
table "tagged_events" ""
  event_id integer not-null 0 ""
  event_on timestamp not-null 0 ""
  tag text not-null 0 ""
  fk [event_id event_on] -> events[id happened_on]
)";

// Which overload of touch the catalogue yields first is not fixed; either is right.
const char* const kShopProceduresBeforeTouch = R"(procedure log_activity "Appends one activity row"
  p_kind text null
  p_amount integer null
  p_detail unknown null
procedure mixed_modes ""
  a integer null
  c text null
)";
const char* const kTouchOne = "procedure touch \"\"\n  p_id integer null\n";
const char* const kTouchTwo = "procedure touch \"\"\n  p_id integer null\n  p_note text null\n";
const char* const kShopProceduresAfterTouch = R"(procedure typed_params ""
  p_at timestamp null
  p_day timestamp null
  p_ref uuid null
  p_flag boolean null
  p_amount float null
  p_ratio float null
  p_payload unknown null
  p_tags unknown null
procedure unnamed_first ""
  p_named text null
)";

TEST(Introspect, ShopFixtureModel) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.loadFixture("postgres/shop.sql"), "");
  auto drv = connect(db.dsn());
  ASSERT_TRUE(drv) << drv.error().message();
  auto model = (*drv)->Introspect(Context::Background());
  ASSERT_TRUE(model) << model.error().message();
  std::string got = dump(*model);
  std::string head = std::string(kShopTables) + kShopProceduresBeforeTouch;
  std::string tail = kShopProceduresAfterTouch;
  EXPECT_TRUE(got == head + kTouchOne + tail || got == head + kTouchTwo + tail) << got;
  (*drv)->Close();
}

TEST(Introspect, EmptySchemaGivesAnEmptyModel) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.exec("CREATE SCHEMA other; CREATE TABLE other.t (id int PRIMARY KEY);"
                    "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1'"),
            "");
  auto drv = connect(db.dsn());
  ASSERT_TRUE(drv) << drv.error().message();
  auto model = (*drv)->Introspect(Context::Background());
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_TRUE(model->Tables.empty());
  EXPECT_TRUE(model->Procedures.empty());
}

TEST(Introspect, EndedContextStopsTheFirstStep) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  auto drv = connect(db.dsn());
  ASSERT_TRUE(drv) << drv.error().message();

  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  Context expired = Context::WithTimeout(Context::Background(), std::chrono::seconds(-1));
  struct Case {
    Context ctx;
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {cancelled, "postgres: listing tables: context canceled", ErrorKind::kCanceled},
      {expired, "postgres: listing tables: context deadline exceeded", ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto model = (*drv)->Introspect(c.ctx);
    ASSERT_FALSE(model) << c.err;
    EXPECT_EQ(model.error().message(), c.err);
    EXPECT_EQ(model.error().kind(), c.kind);
  }
  // The driver is still usable afterwards.
  EXPECT_TRUE((*drv)->Introspect(Context::Background()));
}

TEST(MapLogicalType, ExactNamesOnly) {
  struct Case {
    std::string in;
    LogicalType want;
  } cases[] = {
      {"text", LogicalType::kText},
      {"character varying", LogicalType::kText},
      {"varchar", LogicalType::kText},
      {"character", LogicalType::kText},
      {"char", LogicalType::kText},
      {"smallint", LogicalType::kInteger},
      {"integer", LogicalType::kInteger},
      {"bigint", LogicalType::kInteger},
      {"real", LogicalType::kFloat},
      {"double precision", LogicalType::kFloat},
      {"numeric", LogicalType::kFloat},
      {"decimal", LogicalType::kFloat},
      {"boolean", LogicalType::kBoolean},
      {"timestamp with time zone", LogicalType::kTimestamp},
      {"timestamp without time zone", LogicalType::kTimestamp},
      {"date", LogicalType::kTimestamp},
      {"uuid", LogicalType::kUUID},
      {"Integer", LogicalType::kUnknown},
      {"int4", LogicalType::kUnknown},
      {"jsonb", LogicalType::kUnknown},
      {"time without time zone", LogicalType::kUnknown},
      {"ARRAY", LogicalType::kUnknown},
      {"USER-DEFINED", LogicalType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(mapLogicalType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo::driver::postgres
