// A read, a mutation and a procedure call through the generated tool handlers, over the
// FreeTDS driver, against the fake server with the scripted catalogue.
#include "tools/tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audit/audit.h"
#include "config/policy.h"
#include "driver/sqlserver/sqlserver.h"
#include "fake_tds/fake_tds.h"
#include "policy/engine.h"

namespace velmo::driver::sqlserver {
namespace {

using nlohmann::json;

const char* kPolicy = R"(
default_max_rows: 5
query_timeout: 5s
tables:
  customers:
    expose: true
    mutations:
      create: {enabled: true, allowed_columns: [name, active], required_columns: [name]}
procedures:
  add_note: {expose: true, params: [customer_id, body, when]}
)";

class NullOutput : public audit::Output {
 public:
  void Write(std::string_view) override {}
};

TEST(SQLServerTools, ReadMutationAndProcedureEndToEnd) {
  std::ifstream in(VELMO_SQLSERVER_FIXTURE_DIR "/catalogue.json");
  json script = json::parse(in);
  script["results"].push_back(json::parse(R"({"prefix": "SELECT [id], [name]",
      "sets": [{"columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar"},
                            {"name": "ref", "type": "uniqueidentifier"}],
                "rows": [[1, "Ann", "00112233445566778899aabbccddeeff"]]}]})"));
  script["results"].push_back(json::parse(R"({"prefix": "INSERT INTO [customers]", "rowcount": 1})"));
  script["results"].push_back(json::parse(R"({"prefix": "EXEC [add_note]",
      "sets": [{"columns": [{"name": "note_id", "type": "bigint"}], "rows": [[77]]}]})"));
  testing::FakeTDS fake(script);

  auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn()});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  std::shared_ptr<Driver> drv = std::move(*d);
  auto model = drv->Introspect(Context::Background());
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto shared = std::make_shared<const schema::SchemaModel>(*model);
  auto policy = config::DecodePolicyYAML(kPolicy);
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  policy->ApplyDefaults();
  ASSERT_TRUE(config::ValidatePolicyAgainstSchema("mssql", *policy, *shared));
  auto engine = std::make_shared<policy::Engine>(*policy, *shared);
  auto defs =
      tools::GenerateForConnector("mssql", shared, engine, drv, audit::Logger::New(std::make_shared<NullOutput>()));

  auto call = [&](const std::string& name, const std::string& args) {
    for (const auto& def : defs) {
      if (def.Tool.Name != name) continue;
      mcp::CallToolRequest req;
      req.Name = name;
      req.Arguments = json::parse(args);
      auto r = def.Handler(Context::Background(), req);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      return r ? *r : mcp::CallToolResult{};
    }
    ADD_FAILURE() << "no tool " << name;
    return mcp::CallToolResult{};
  };

  auto read = call("search_customers", R"({"filters": [{"column": "name", "op": "eq", "value": "Ann"}]})");
  ASSERT_FALSE(read.IsError) << read.Text[0];
  EXPECT_NE(read.StructuredJSON->find(R"({"id":1,"name":"Ann","ref":"00112233-4455-6677-8899-aabbccddeeff"})"),
            std::string::npos)
      << *read.StructuredJSON;

  auto created = call("create_customers", R"({"name": "Bo", "active": true})");
  ASSERT_FALSE(created.IsError) << created.Text[0];
  EXPECT_NE(created.StructuredJSON->find(R"("affected_rows":1)"), std::string::npos) << *created.StructuredJSON;

  auto proc = call("call_add_note", R"({"customer_id": 1, "body": "hello", "when": null})");
  ASSERT_FALSE(proc.IsError) << proc.Text[0];
  EXPECT_NE(proc.StructuredJSON->find(R"({"note_id":77})"), std::string::npos) << *proc.StructuredJSON;
  drv->Close();

  std::vector<std::string> sent;
  for (auto& s : fake.statements())
    if (s["kind"] == "rpc")
      sent.push_back(s["params"][0]["value"].get<std::string>() + " | " + s["params"][1]["value"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "SELECT [id], [name], [notes], [active], [balance], [seen_at], [ref], [version], [code] FROM "
                      "[customers] WHERE [name] = @p1 ORDER BY (SELECT NULL) OFFSET "
                      "@p2 ROWS FETCH NEXT @p3 ROWS ONLY | @p1 nvarchar(max), @p2 bigint, @p3 bigint",
                      "INSERT INTO [customers] ([active], [name]) VALUES (@p1, @p2) | @p1 bit, @p2 nvarchar(max)",
                      "EXEC [add_note] @customer_id = @p1, @body = @p2, @when = @p3 | @p1 bigint, @p2 nvarchar(max), "
                      "@p3 nvarchar(max)",
                  }));
}

}  // namespace
}  // namespace velmo::driver::sqlserver
