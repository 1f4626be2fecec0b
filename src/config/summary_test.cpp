#include "config/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmo::config {
namespace {

// A configuration with a secret in every place that can hold one.
Config secretive() {
  auto cfg = Decode(R"(
server:
  port: 9090
connectors:
  - database:
      driver: postgres
      dsn: postgres://app:hunter2-dsn@db.internal:5432/shop
  - id: books
    path: /custom/books
    database:
      driver: mysql
      dsn: app:hunter2-my@tcp(db:3306)/books
audit:
  sqlite_path: /var/lib/velmo/audit.db
  shipper:
    endpoint: https://collector.internal/ingest?key=hunter2-url
    headers:
      X-Api-Key: hunter2-header
    oauth2:
      token_url: https://idp.internal/token
      client_id: hunter2-client
      client_secret: hunter2-secret
  runtime_metrics:
    endpoint: https://metrics.internal/hook?token=hunter2-metrics
  log_file:
    path: /var/log/velmo/audit.log
auth:
  enabled: false
  oidc:
    issuer: https://issuer.example
    audience: velmo
    portal_client_id: hunter2-portal
devclient:
  token: hunter2-dev
)");
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  ApplyDefaults(*cfg);
  return *cfg;
}

TEST(Summary, CarriesNoSecretAndTheFlagsThatStandForThem) {
  auto text = ToJSON(secretive().Summary()).dump();
  for (const char* leak :
       {"hunter2", "collector.internal", "idp.internal", "X-Api-Key", "metrics.internal", "db:3306", "db.internal"})
    EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
  EXPECT_EQ(
      text,
      R"({"server":{"port":9090},"connectors":[{"id":"default","path":"/mcp/default","database":{"driver":"postgres"}},)"
      R"({"id":"books","path":"/custom/books","database":{"driver":"mysql"}}],"auth":{"enabled":false,"oidc":)"
      R"({"issuer":"https://issuer.example","audience":"velmo","portal_login_available":true}},"audit":)"
      R"({"sqlite_enabled":true,"shipper_configured":true,"shipper_has_headers":true,"shipper_has_oauth2":true,)"
      R"("log_file_configured":true,"log_file_path":"/var/log/velmo/audit.log"}})");
}

TEST(Summary, MergePolicyShowsStoredValuesAndOnlyEnabledMutations) {
  Policy p;
  p.DefaultMaxRows = 100;
  p.QueryTimeout = std::chrono::seconds(90);
  p.Tables["plain"].Expose = true;
  auto& orders = p.Tables["orders"];
  orders.MaskColumns = {"email"};
  orders.MaxRows = 7;
  orders.Mutations.Create.AllowedColumns = {"a"};  // disabled: not shown
  orders.Mutations.Delete = {true, "soft", "deleted_at", true, 0, {"id"}};
  p.Procedures["refresh"] = {true, {"x"}};
  Summary s = secretive().Summary();
  Summary before = s;
  s.MergePolicy("nobody", p);
  EXPECT_EQ(ToJSON(s), ToJSON(before));
  s.MergePolicy("books", p);
  EXPECT_EQ(ToJSON(s)["connectors"][1]["policy"].dump(),
            R"({"default_max_rows":100,"query_timeout":"1m30s","tables":{"orders":{"expose":false,)"
            R"("mask_columns":["email"],"max_rows":7,"mutations":{"delete":{"enabled":true,"mode":"soft",)"
            R"("soft_delete_column":"deleted_at"}}},"plain":{"expose":true}},"procedures":{"refresh":)"
            R"({"expose":true,"params":["x"]}}})");
  EXPECT_FALSE(ToJSON(s)["connectors"][0].contains("policy"));
}

TEST(Summary, QueryTimeoutText) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{std::chrono::seconds(5), "5s"},           {std::chrono::seconds(90), "1m30s"},
               {std::chrono::hours(1), "1h0m0s"},         {std::chrono::milliseconds(1500), "1.5s"},
               {std::chrono::milliseconds(500), "500ms"}, {Duration(0), "0s"}};
  for (const auto& c : cases) {
    Policy p;
    p.QueryTimeout = c.d;
    Summary s = secretive().Summary();
    s.MergePolicy("default", p);
    EXPECT_EQ(s.Connectors[0].Policy->QueryTimeout, c.text);
  }
}

TEST(Summary, MergeAuthSortsKeysByIdentityBytesAndReplacesIdentities) {
  Summary s = secretive().Summary();
  std::map<std::string, IdentitySummary> first{{"old", {}}};
  s.MergeAuth({"zoe"}, first);
  IdentityPolicy ip{{"orders"}, {}, true, {{"orders", {true, false, true}}}};
  std::map<std::string, IdentitySummary> ids{{"bob", {{{"books", SummarizeIdentityPolicy(ip)}}}}};
  s.MergeAuth({"Adam", "bob"}, ids);
  auto j = ToJSON(s)["auth"];
  EXPECT_EQ(j["api_keys"].dump(), R"([{"identity":"Adam"},{"identity":"bob"},{"identity":"zoe"}])");
  EXPECT_EQ(j["identities"].dump(),
            R"({"bob":{"connectors":{"books":{"allowed_tables":["orders"],"read_only":true,"table_permissions":)"
            R"({"orders":{"create":true,"update":false,"delete":true}}}}}})");
}

}  // namespace
}  // namespace velmo::config
