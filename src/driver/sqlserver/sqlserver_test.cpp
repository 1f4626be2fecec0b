// The driver end to end through the real FreeTDS ODBC driver against the fake server.
#include "driver/sqlserver/sqlserver.h"

#include <gtest/gtest.h>

#include "fake_tds/fake_tds.h"

namespace velmo::driver::sqlserver {
namespace {

using nlohmann::json;
using testing::FakeTDS;

std::unique_ptr<Driver> connect(const FakeTDS& fake) {
  auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn()});
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d ? std::move(*d) : nullptr;
}

// Each parameter of a logged RPC call as "<wire type> <JSON value>".
std::vector<std::string> sentParams(const json& rpc) {
  std::vector<std::string> out;
  for (const auto& p : rpc["params"]) out.push_back(p["type"].get<std::string>() + " " + p["value"].dump());
  return out;
}

TEST(SQLServerExecute, ReadSendsTextDeclarationAndTypedValues) {
  const std::string sql =
      "SELECT [id], [name] FROM [users] WHERE [id] = @p1 AND [name] LIKE @p2 ORDER BY (SELECT NULL) OFFSET @p3 ROWS "
      "FETCH NEXT @p4 ROWS ONLY";
  json answer = json::parse(R"({"sets": [{"columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar"}],
                                           "rows": [[7, "Zoë"], [8, null]]}]})");
  answer["match"] = sql;
  FakeTDS fake(json{{"results", json::array({answer})}});
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  query::QueryPlan plan{.Table = "users",
                        .Columns = {"id", "name"},
                        .Filters = {{"id", "eq", query::Value(7)}, {"name", "ilike", query::Value("Z%")}},
                        .Limit = 50};
  auto rs = d->Execute(Context::Background(), plan);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->Columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(rs->Rows.size(), 2u);
  EXPECT_EQ(rs->Rows[0], (std::vector<Cell>{int64_t{7}, std::string("Zoë")}));
  EXPECT_EQ(rs->Rows[1], (std::vector<Cell>{int64_t{8}, Cell()}));

  auto got = fake.statements();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("name", ""), "sp_executesql");
  EXPECT_EQ(sentParams(got[0]), (std::vector<std::string>{
                                    "nvarchar " + json(sql).dump(),
                                    R"(nvarchar "@p1 bigint, @p2 nvarchar(max), @p3 bigint, @p4 bigint")",
                                    "intn 7",
                                    R"(nvarchar "Z%")",
                                    "intn 0",
                                    "intn 50",
                                }));
  d->Close();
}

}  // namespace
}  // namespace velmo::driver::sqlserver
