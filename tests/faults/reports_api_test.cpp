// The reports API of a served process on a real PostgreSQL shop: which routes need a token, the
// recent-entries page, the tool documentation against tools/list, the playground, the redacted
// configuration, and the runtime report with its history and webhook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audit/store.h"
#include "faults/reports_fixture.h"
#include "support/local_http_server.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::runProcess;

TEST_F(ReportsAPITest, TokenRequiredWhereTheRouteTableSaysSo) {
  configure(true);
  std::string alice = createKey("alice");
  start();
  for (const char* path : {"/reports/summary", "/reports/recent", "/reports/runtime", "/reports/runtime/history",
                           "/reports/mcp-docs", "/reports/config"}) {
    auto without = get(path);
    EXPECT_EQ(without.status, 401) << path;
    EXPECT_EQ(without.body, "no bearer token\n") << path;
    EXPECT_EQ(get(path, "velmo_" + std::string(64, '0')).status, 401) << path;
    auto with = get(path, alice);
    EXPECT_EQ(with.status, 200) << path << ": " << with.body;
    EXPECT_EQ(with.headers["content-type"], "application/json") << path;
  }
  EXPECT_EQ(play(R"({"connector_id":"shop","tool":"schema_overview"})").status, 401);
  auto discovery = get("/auth/config");
  EXPECT_EQ(discovery.status, 200);
  EXPECT_EQ(discovery.body, "{\"enabled\":true}\n");
  EXPECT_EQ(get("/reports/nothing", alice).status, 404);
}

TEST_F(ReportsAPITest, RecentPageLimits) {
  configure(false);
  {
    // An audit store with more rows than the largest page, written before the server starts.
    auto store = audit::Store::OpenStore(dir_.path() + "/audit.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    for (int i = 0; i < 1100; ++i) {
      audit::Entry e;
      e.Timestamp = now();
      e.Tool = "search_orders";
      e.Verdict = audit::kAllowed;
      e.RequestID = "r" + std::to_string(i);
      ASSERT_TRUE((*store)->Insert(Context::Background(), e).has_value());
    }
    ASSERT_TRUE((*store)->Close().has_value());
  }
  start();
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 50},
               {"?limit=abc", 50},
               {"?limit=0", 50},
               {"?limit=-5", 50},
               {"?limit=500", 500},
               {"?limit=1000", 1000},
               {"?limit=1001", 1000},
               {"?limit=99999999999999999999999", 1000},
               {"?limit=7&limit=9", 7}};
  for (const auto& c : cases) {
    auto r = get("/reports/recent" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    auto entries = nlohmann::json::parse(r.body);
    EXPECT_EQ(entries.size(), c.want) << c.query;
    EXPECT_EQ(entries[0]["request_id"], "r1099") << c.query;  // newest first
  }
  auto summary = nlohmann::json::parse(get("/reports/summary").body);
  EXPECT_EQ(summary["pending_rows"], 1100);
  EXPECT_EQ(summary["by_tool"]["search_orders"], 1100);
}

TEST_F(ReportsAPITest, EmptyStoreAndDocsSortedWithTheSchemasOfToolsList) {
  configure(false);
  start();
  EXPECT_EQ(get("/reports/recent").body, "[]\n");
  EXPECT_EQ(get("/reports/summary").body,
            "{\"pending_rows\":0,\"by_tool\":{},\"by_verdict\":{},\"by_day\":{},\"by_identity\":{}}\n");
  auto docs = get("/reports/mcp-docs");
  ASSERT_EQ(docs.status, 200);
  auto j = nlohmann::json::parse(docs.body);
  ASSERT_EQ(j["connectors"].size(), 1u);
  EXPECT_EQ(j["connectors"][0]["path"], "/mcp/shop");
  testing::McpSession s(port_, "/mcp/shop");
  ASSERT_TRUE(s.ok()) << s.error();
  auto listed = nlohmann::json::parse(s.rpc("tools/list", "{}").body)["result"]["tools"];
  std::map<std::string, nlohmann::json> schemas;
  for (const auto& t : listed) schemas[t["name"]] = t["inputSchema"];
  std::vector<std::string> names;
  for (const auto& t : j["connectors"][0]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["input_schema"], schemas[t["name"]]) << t["name"];
  }
  EXPECT_EQ(names.size(), listed.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "aggregate_customers");
  EXPECT_EQ(names.back(), "search_orders");
}

TEST_F(ReportsAPITest, PlaygroundRefusalsAndAnswers) {
  configure(true);
  std::string alice = createKey("alice");
  ASSERT_EQ(velmo({"auth", "role", "create", "--config", config_, "clerk"}).exitStatus, 0);
  ASSERT_EQ(
      velmo({"auth", "role", "grant-table", "--config", config_, "--connector", "shop", "--table", "orders", "clerk"})
          .exitStatus,
      0);
  ASSERT_EQ(velmo({"auth", "identity", "bind", "--config", config_, "alice", "clerk"}).exitStatus, 0);
  start();
  struct Case {
    std::string name, method, contentType, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "application/json", "", 405,
       "method \"GET\" is not allowed on /reports/playground/call (allowed: POST)\n"},
      {"form post", "POST", "application/x-www-form-urlencoded", "connector_id=shop", 415, ""},
      {"text post", "POST", "text/plain", R"({"connector_id":"shop","tool":"schema_overview"})", 415, ""},
      {"not JSON", "POST", "application/json", "{", 400, ""},
      {"tool not text", "POST", "application/json; charset=utf-8", R"({"connector_id":"shop","tool":5})", 400, ""},
      {"unknown connector", "POST", "application/json", R"({"connector_id":"nope","tool":"schema_overview"})", 404,
       "unknown connector\n"},
      {"unknown tool", "POST", "application/json", R"({"connector_id":"shop","tool":"drop_everything"})", 404,
       "unknown tool\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::httpRequest(port_, c.method, "/reports/playground/call",
                                  {{"Content-Type", c.contentType}, {"Authorization", "Bearer " + alice}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("invalid JSON body: ")) << r.body;
    }
  }

  // A refused call: 200 with is_error, and one audit entry with the caller and no client.
  auto refused = play(R"({"connector_id":"shop","tool":"search_customers","arguments":null})", alice, "play-1");
  ASSERT_EQ(refused.status, 200) << refused.body;
  auto rj = nlohmann::json::parse(refused.body);
  EXPECT_EQ(rj["connector_id"], "shop");
  EXPECT_EQ(rj["path"], "/mcp/shop");
  EXPECT_EQ(rj["tool"], "search_customers");
  EXPECT_EQ(rj["is_error"], true);
  EXPECT_EQ(rj["content"][0]["type"], "text");
  EXPECT_NE(rj["content"][0]["text"].get<std::string>().find("customers"), std::string::npos) << refused.body;
  EXPECT_FALSE(rj.contains("structured_content"));

  // Arguments absent, null and {} are the same call.
  std::string answers[3];
  int i = 0;
  for (const char* args : {"", R"(,"arguments":null)", R"(,"arguments":{})"}) {
    auto r = play(std::string(R"({"connector_id":"shop","tool":"search_orders")") + args + "}", alice);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["is_error"], false) << r.body;
    EXPECT_EQ(j["structured_content"]["rows"].size(), 4u) << r.body;
    answers[i++] = j["structured_content"].dump();
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[1], answers[2]);

  auto lines = auditLines(4);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["request_id"], "play-1");
  EXPECT_EQ(lines[0]["verdict"], "blocked");
  EXPECT_EQ(lines[0]["identity"], "alice");
  EXPECT_FALSE(lines[0].contains("client_name"));
  EXPECT_EQ(lines[1]["verdict"], "allowed");
}

TEST_F(ReportsAPITest, AuthOffRunsWithEmptyIdentityAndRefusesRebindingHosts) {
  configure(false);
  start();
  auto r = play(R"({"connector_id":"shop","tool":"get_orders_by_pk","arguments":{"id":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["is_error"], false);
  auto lines = auditLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("identity"));

  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:8080"}}, 403},
      {{{"Host", "localhost:8080"}}, 200},
      {{{"Host", "[::1]:8080"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:8080"}}, 200},
  };
  for (const auto& c : cases)
    for (const char* path : {"/reports/summary", "/reports/recent", "/reports/config", "/reports/mcp-docs"})
      EXPECT_EQ(get(path, "", c.headers).status, c.status)
          << path << " " << c.headers.begin()->first << ": " << c.headers.begin()->second;
  auto play = testing::httpRequest(port_, "POST", "/reports/playground/call",
                                   {{"Host", "evil.example"}, {"Content-Type", "application/json"}},
                                   R"({"connector_id":"shop","tool":"schema_overview"})");
  EXPECT_EQ(play.status, 403);
}

TEST_F(ReportsAPITest, ConfigShowsPolicyAndGrantsAndNoSecret) {
  configure(true,
            "  shipper:\n    endpoint: http://127.0.0.1:1/ship?key=hunter2-url\n    headers: {X-Secret: "
            "hunter2-header}\n    oauth2: {token_url: \"http://127.0.0.1:1/token\", client_id: hunter2-client, "
            "client_secret: hunter2-secret}\n  runtime_metrics:\n    endpoint: http://127.0.0.1:1/m?token=hunter2-m\n");
  std::string alice = createKey("alice");
  createKey("bob");
  std::string revoked = createKey("carol");
  // The hash of carol's key, as `apikey revoke` takes it.
  auto hash = runProcess({"/bin/sh", "-c", "printf %s '" + revoked + "' | sha256sum | cut -c1-64"});
  ASSERT_EQ(velmo({"auth", "apikey", "revoke", "--config", config_, hash.out.substr(0, 64)}).exitStatus, 0);
  ASSERT_EQ(velmo({"auth", "role", "create", "--config", config_, "--read-only", "viewer"}).exitStatus, 0);
  ASSERT_EQ(
      velmo({"auth", "role", "grant-table", "--config", config_, "--connector", "shop", "--table", "orders", "viewer"})
          .exitStatus,
      0);
  ASSERT_EQ(velmo({"auth", "identity", "bind", "--config", config_, "bob", "viewer"}).exitStatus, 0);
  start();
  auto r = get("/reports/config", alice);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string pw = db_->dsn();
  for (const std::string& leak :
       {std::string("hunter2"), std::string("X-Secret"), std::string("127.0.0.1:1"), std::string("velmo_"), pw})
    EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["connectors"][0]["database"], nlohmann::json({{"driver", "postgres"}}));
  EXPECT_EQ(j["connectors"][0]["policy"]["query_timeout"], "1m30s");
  EXPECT_EQ(j["connectors"][0]["policy"]["tables"]["customers"]["mask_columns"], nlohmann::json({"ssn"}));
  EXPECT_EQ(j["audit"]["shipper_has_headers"], true);
  EXPECT_EQ(j["audit"]["shipper_has_oauth2"], true);
  // One entry per active key: carol's revoked key is not listed.
  EXPECT_EQ(j["auth"]["api_keys"], nlohmann::json::parse(R"([{"identity":"alice"},{"identity":"bob"}])"));
  EXPECT_EQ(j["auth"]["identities"]["bob"]["connectors"]["shop"],
            nlohmann::json::parse(R"({"allowed_tables":["orders"],"read_only":true})"));
}

TEST_F(ReportsAPITest, RuntimeReportStoredForwardedAndKeptInOrder) {
  std::mutex mu;
  std::vector<std::string> posted;
  int status = 500;
  testing::LocalHTTPServer hook([&](const testing::LocalRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(req.headers.count("content-type") ? req.headers.at("content-type") + " " + req.body : req.body);
    return testing::LocalReply{status, "text/plain", "", {}};
  });
  configure(false, "  runtime_metrics:\n    endpoint: " + hook.url() + "/hook?token=hunter2\n");
  start();
  auto first = get("/reports/runtime");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(first.body.ends_with("\n"));
  auto report = nlohmann::json::parse(first.body);
  EXPECT_EQ(report["process"]["pid"], serve_->pid());
  EXPECT_EQ(report["audit_store"]["path"], dir_.path() + "/audit.db");
  EXPECT_GT(report["audit_store"]["size_bytes"].get<int64_t>(), 0);
  EXPECT_GT(report["host"]["memory"]["total_bytes"].get<int64_t>(), 0);
  EXPECT_GT(report["process_memory"]["resident_bytes"].get<int64_t>(), 0);
  EXPECT_GE(report["host"]["threads"].get<int64_t>(), 1);
  EXPECT_TRUE(serve_->waitForStderr("runtime metrics webhook failed", 10s)) << serve_->stderrText();
  EXPECT_EQ(serve_->stderrText().find("hunter2"), std::string::npos) << serve_->stderrText();
  {
    std::lock_guard<std::mutex> lock(mu);
    status = 200;
  }
  auto second = get("/reports/runtime");
  ASSERT_EQ(second.status, 200);
  auto history = get("/reports/runtime/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body, "[" + first.body + "," + second.body + "]");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard<std::mutex> lock(mu);
    if (posted.size() >= 2) break;
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], "application/json " + first.body);
  EXPECT_EQ(posted[1], "application/json " + second.body);
}

}  // namespace
}  // namespace velmo
