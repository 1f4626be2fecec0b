// Introspection through the FreeTDS driver against a scripted catalogue on the fake server.
#include "driver/sqlserver/introspect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "driver/sqlserver/sqlserver.h"
#include "fake_tds/fake_tds.h"

namespace velmo::driver::sqlserver {
namespace {

using nlohmann::json;
using schema::LogicalType;

// The list mixes letter cases and puts types with no portable counterpart beside those that have
// one. "timestamp" is expected as kUnknown because in SQL Server it is a row version in binary
// form, not a point in time. "PhoneNumber" stands for a name the mapping does not know, which must
// give kUnknown too.
TEST(MapLogicalType, CatalogueNames) {
  struct Case {
    std::string name;
    LogicalType want;
  };
  const Case cases[] = {
      {"int", LogicalType::kInteger},
      {"TINYINT", LogicalType::kInteger},
      {"bit", LogicalType::kBoolean},
      {"money", LogicalType::kFloat},
      {"smallmoney", LogicalType::kFloat},
      {"Decimal", LogicalType::kFloat},
      {"ntext", LogicalType::kText},
      {"datetimeoffset", LogicalType::kTimestamp},
      {"smalldatetime", LogicalType::kTimestamp},
      {"uniqueidentifier", LogicalType::kUUID},
      {"timestamp", LogicalType::kUnknown},
      {"varbinary", LogicalType::kUnknown},
      {"xml", LogicalType::kUnknown},
      {"PhoneNumber", LogicalType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(mapLogicalType(c.name), c.want) << c.name;
}

TEST(SQLServerIntrospect, ScriptedCatalogueGivesTheModel) {
  // The directory macro is joined to the file name by literal concatenation, so the build must
  // define it as a quoted string. The same JSON both drives the fake server and supplies the
  // expected statements further down.
  std::ifstream in(VELMO_SQLSERVER_FIXTURE_DIR "/catalogue.json");
  json script = json::parse(in);
  testing::FakeTDS fake(script);
  auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn()});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto model = (*d)->Introspect(Context::Background());
  (*d)->Close();
  // The driver is closed before this check because a failed ASSERT returns from the test at once
  // and would skip the call.
  ASSERT_TRUE(model.has_value()) << model.error().message();

  // The six catalogue statements went out byte for byte, as plain batches, in order.
  std::vector<std::string> sent, want;
  // A statement recorded without a "text" entry becomes "<rpc>", so a parameterised call shows up
  // as a plain mismatch in the comparison.
  for (auto& s : fake.statements()) sent.push_back(s.value("text", "<rpc>"));
  for (auto& r : script["results"]) want.push_back(r["match"]);
  EXPECT_EQ(sent, want);

  // Size checks that guard indexing are ASSERTs, so a short result ends the test before an element
  // out of range is read.
  ASSERT_EQ(model->Tables.size(), 3u);
  const auto& cust = model->Tables[0];
  EXPECT_EQ(cust.Name, "customers");
  EXPECT_EQ(cust.Comment, "People who buy");
  EXPECT_EQ(cust.Kind, schema::RelationKind::kTable);
  EXPECT_EQ(cust.PrimaryKey, (std::vector<std::string>{"id"}));
  struct Col {
    std::string name;
    LogicalType type;
    bool nullable;
    int64_t maxLength;
    std::string comment;
  };
  // Columns of an unknown type still carry their name, nullability and length: "version" is
  // expected with 8 and "code" with 20. The long text column "notes" is expected with 0.
  const Col wantCols[] = {
      {"id", LogicalType::kInteger, false, 4, ""},   {"name", LogicalType::kText, false, 50, "Full name"},
      {"notes", LogicalType::kText, true, 0, ""},    {"active", LogicalType::kBoolean, false, 1, ""},
      {"balance", LogicalType::kFloat, true, 8, ""}, {"seen_at", LogicalType::kTimestamp, true, 10, ""},
      {"ref", LogicalType::kUUID, true, 16, ""},     {"version", LogicalType::kUnknown, false, 8, ""},
      {"code", LogicalType::kUnknown, true, 20, ""},
  };
  ASSERT_EQ(cust.Columns.size(), std::size(wantCols));
  for (size_t i = 0; i < std::size(wantCols); ++i) {
    SCOPED_TRACE(wantCols[i].name);
    const auto& c = cust.Columns[i];
    EXPECT_EQ(c.Name, wantCols[i].name);
    EXPECT_EQ(c.Type, wantCols[i].type);
    EXPECT_EQ(c.Nullable, wantCols[i].nullable);
    EXPECT_EQ(c.MaxLength, wantCols[i].maxLength);
    EXPECT_EQ(c.Comment, wantCols[i].comment);
  }

  const auto& orders = model->Tables[1];
  // The closing bracket must come back single; doubling it belongs to quoted SQL text, not to the
  // model.
  EXPECT_EQ(orders.Name, "order]s");
  // Vector equality also checks order, so the key columns must arrive as tenant, then id.
  EXPECT_EQ(orders.PrimaryKey, (std::vector<std::string>{"tenant", "id"}));
  ASSERT_EQ(orders.ForeignKeys.size(), 1u);
  // Two column pairs form one foreign key here, not two keys. Entries pair up by position:
  // customer_id refers to id, and tenant to tenant.
  EXPECT_EQ(orders.ForeignKeys[0].Columns, (std::vector<std::string>{"customer_id", "tenant"}));
  EXPECT_EQ(orders.ForeignKeys[0].RefTable, "customers");
  EXPECT_EQ(orders.ForeignKeys[0].RefColumns, (std::vector<std::string>{"id", "tenant"}));

  const auto& view = model->Tables[2];
  EXPECT_EQ(view.Kind, schema::RelationKind::kView);
  EXPECT_TRUE(view.PrimaryKey.empty());
  ASSERT_EQ(view.Columns.size(), 1u);
  EXPECT_EQ(view.Columns[0].Type, LogicalType::kInteger);

  ASSERT_EQ(model->Procedures.size(), 2u);
  EXPECT_EQ(model->Procedures[0].Name, "add_note");
  EXPECT_EQ(model->Procedures[0].Comment, "Adds a note");
  ASSERT_EQ(model->Procedures[0].Params.size(), 3u);
  // The name is expected without the leading "@" that SQL Server parameters have, as
  // buildProcedureCallSQL writes that sign itself.
  EXPECT_EQ(model->Procedures[0].Params[1].Name, "body");
  EXPECT_EQ(model->Procedures[0].Params[1].Type, LogicalType::kText);
  EXPECT_EQ(model->Procedures[0].Params[2].Type, LogicalType::kTimestamp);
  EXPECT_TRUE(model->Procedures[0].Params[2].Nullable);
  EXPECT_EQ(model->Procedures[1].Name, "ping");
  // A procedure without parameters must still be listed, with an empty Params.
  EXPECT_TRUE(model->Procedures[1].Params.empty());
}

TEST(SQLServerIntrospect, FailingStepNamesIt) {
  std::ifstream in(VELMO_SQLSERVER_FIXTURE_DIR "/catalogue.json");
  json script = json::parse(in);
  // Index 2 is the third catalogue statement, the one that lists primary keys. Its result sets are
  // replaced by a server error, while the two statements before it still succeed.
  script["results"][2].erase("sets");
  script["results"][2]["error"] = {{"number", 229}, {"message", "The SELECT permission was denied."}};
  testing::FakeTDS fake(script);
  auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn()});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto model = (*d)->Introspect(Context::Background());
  (*d)->Close();
  // One failed step fails the whole introspection; what the earlier steps read is not returned as
  // a partial model.
  ASSERT_FALSE(model.has_value());
  // Only the start of the message is compared: the failing step, the server's text and the error
  // number. Whatever follows the number may vary.
  EXPECT_TRUE(model.error().message().starts_with(
      "sqlserver: listing primary keys: mssql: The SELECT permission was denied. (error 229"))
      << model.error().message();
}

}  // namespace
}  // namespace velmo::driver::sqlserver
