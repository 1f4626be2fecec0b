// A read, a mutation and a procedure call through the generated tool handlers, over the
// FreeTDS driver, against the fake server with the scripted catalogue.
#include "tools/tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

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

// The generated tools of kPolicy over a driver connected to the fake server of script.
class ServedTools {
 public:
  explicit ServedTools(const json& script) : fake_(script) {
    auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake_.dsn()});
    if (!d.has_value()) {
      ADD_FAILURE() << d.error().message();
      return;
    }
    drv_ = std::move(*d);
    auto model = drv_->Introspect(Context::Background());
    if (!model.has_value()) {
      ADD_FAILURE() << model.error().message();
      return;
    }
    auto shared = std::make_shared<const schema::SchemaModel>(*model);
    auto policy = config::DecodePolicyYAML(kPolicy);
    EXPECT_TRUE(policy.has_value()) << policy.error().message();
    policy->ApplyDefaults();
    EXPECT_TRUE(config::ValidatePolicyAgainstSchema("mssql", *policy, *shared));
    auto engine = std::make_shared<policy::Engine>(*policy, *shared);
    defs_ =
        tools::GenerateForConnector("mssql", shared, engine, drv_, audit::Logger::New(std::make_shared<NullOutput>()));
  }
  ~ServedTools() {
    if (drv_) drv_->Close();
  }

  mcp::CallToolResult call(const std::string& name, const std::string& args) {
    for (const auto& def : defs_) {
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
  }

  testing::FakeTDS& fake() { return fake_; }

 private:
  testing::FakeTDS fake_;
  std::shared_ptr<Driver> drv_;
  std::vector<tools::Definition> defs_;
};

json catalogue() {
  std::ifstream in(VELMO_SQLSERVER_FIXTURE_DIR "/catalogue.json");
  return json::parse(in);
}

TEST(SQLServerTools, ReadMutationAndProcedureEndToEnd) {
  json script = catalogue();
  script["results"].push_back(json::parse(R"({"prefix": "SELECT [id], [name]",
      "sets": [{"columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar"},
                            {"name": "ref", "type": "uniqueidentifier"}],
                "rows": [[1, "Ann", "00112233445566778899aabbccddeeff"]]}]})"));
  script["results"].push_back(json::parse(R"({"prefix": "INSERT INTO [customers]", "rowcount": 1})"));
  script["results"].push_back(json::parse(R"({"prefix": "EXEC [add_note]",
      "sets": [{"columns": [{"name": "note_id", "type": "bigint"}], "rows": [[77]]}]})"));
  ServedTools served(script);
  auto call = [&](const std::string& name, const std::string& args) { return served.call(name, args); };
  auto& fake = served.fake();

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

// The read asks for one row past the page (default_max_rows 5: FETCH NEXT 6), and truncated
// says whether that row came back.
TEST(SQLServerTools, TruncatedSaysWhetherMoreRowsExist) {
  const std::string select =
      "SELECT [id], [name], [notes], [active], [balance], [seen_at], [ref], [version], [code] FROM [customers] WHERE ";
  auto rows = [](int n) {
    json set = {{"columns", json::array({{{"name", "id"}, {"type", "int"}}})}, {"rows", json::array()}};
    for (int i = 1; i <= n; ++i) set["rows"].push_back(json::array({i}));
    return json::array({set});
  };
  json script = catalogue();
  script["results"].push_back({{"prefix", select + "[name] = "}, {"sets", rows(5)}});
  script["results"].push_back({{"prefix", select + "[name] <> "}, {"sets", rows(6)}});
  script["results"].push_back({{"prefix", select + "[id] = "}, {"sets", rows(1)}});
  ServedTools served(script);
  struct Case {
    std::string tool, args;
    int rows;
    bool truncated;
  } cases[] = {
      {"search_customers", R"({"filters": [{"column": "name", "op": "eq", "value": "Ann"}]})", 5, false},
      {"search_customers", R"({"filters": [{"column": "name", "op": "neq", "value": "Ann"}]})", 5, true},
      {"get_customers_by_pk", R"({"id": 1})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = served.call(c.tool, c.args);
    ASSERT_FALSE(r.IsError) << r.Text[0];
    auto payload = json::parse(*r.StructuredJSON);
    EXPECT_EQ(payload["rows"].size(), static_cast<size_t>(c.rows));
    EXPECT_EQ(payload["row_count"], c.rows);
    EXPECT_EQ(payload["truncated"], c.truncated);
  }
  std::vector<json> fetched;  // the FETCH NEXT value of each read: the last parameter
  for (auto& s : served.fake().statements())
    if (s["kind"] == "rpc") fetched.push_back(s["params"].back()["value"]);
  EXPECT_EQ(fetched, (std::vector<json>{6, 6, 2}));
}

}  // namespace
}  // namespace velmo::driver::sqlserver
