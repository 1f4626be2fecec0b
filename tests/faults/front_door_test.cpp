// The front door probed as an attacker would: a body nested deep enough to overflow a recursive
// JSON copy, a session id used with another identity's token, one identity opening sessions
// without end, an oversized clientInfo, oversized request headers and a stream of bad tokens.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::HttpReply;
using testing::McpSession;
using testing::runProcess;

class FrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
  }

  // Starts velmo serve on the shop; with auth, alice and bob each get an API key.
  void start(bool auth) {
    port_ = testing::freePort();
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                            "}\nstore: {driver: sqlite, path: " + dir_.path() +
                                            "/admin.db}\nconnectors:\n  - id: shop\n    database: {driver: postgres, "
                                            "dsn: \"" +
                                            db_->dsn() + "\"}\nauth: {enabled: " + (auth ? "true" : "false") + "}\n");
    std::string policy = dir_.write("policy.yaml", "tables:\n  customers: {expose: true, mask_columns: [ssn]}\n");
    ASSERT_EQ(velmo({"policy", "apply", "--config", config_, "--file", policy, "shop"}).exitStatus, 0);
    if (auth) {
      for (const char* who : {"alice", "bob"}) {
        ASSERT_EQ(velmo({"auth", "identity", "create", "--config", config_, who}).exitStatus, 0);
        auto key = velmo({"auth", "apikey", "create", "--config", config_, who});
        ASSERT_EQ(key.exitStatus, 0) << key.err;
        auto at = key.out.find("velmo_");
        ASSERT_NE(at, std::string::npos) << key.out;
        tokens_[who] = key.out.substr(at, 70);
      }
    }
    serve_ = std::make_unique<testing::ServeProcess>(VELMO_BIN, config_);
    ASSERT_TRUE(serve_->ok()) << serve_->error();
  }

  testing::ProcessResult velmo(std::vector<std::string> args) {
    args.insert(args.begin(), VELMO_BIN);
    return runProcess(args);
  }

  // The audit lines on standard output, parsed, once want of them have arrived (they are
  // written by a thread of their own, a moment after the answer) or after five seconds.
  std::vector<nlohmann::json> auditLines(size_t want) {
    std::vector<nlohmann::json> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      std::istringstream in(serve_->stdoutText());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_;
  std::map<std::string, std::string> tokens_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

TEST_F(FrontDoorTest, DeeplyNestedBodyIsRefusedAndTheServerLivesOn) {
  start(/*auth=*/false);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_customers",)"
                     R"("arguments":{"filters":)" +
                     std::string(200000, '[') + std::string(200000, ']') + "}}}";
  HttpReply r = testing::httpRequest(port_, "POST", "/mcp/shop", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_NE(r.body.find("JSON nesting deeper than 64 levels"), std::string::npos) << r.body;
  // Still serving, and nothing crashed.
  McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.call("search_customers", R"({"limit":1})").status, 200);
  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait(std::chrono::seconds(15)), 0);
}

TEST_F(FrontDoorTest, SessionBelongsToTheIdentityThatOpenedIt) {
  start(/*auth=*/true);
  McpSession alice(port_, "/mcp/shop", tokens_["alice"], "alice-agent");
  ASSERT_TRUE(alice.ok()) << alice.error();
  EXPECT_EQ(alice.call("search_customers", R"({"limit":1})").status, 200);

  // bob's valid token with alice's session id: no such session for bob.
  McpSession bob(port_, "/mcp/shop", tokens_["bob"], "bob-agent");
  ASSERT_TRUE(bob.ok()) << bob.error();
  bob.setSessionID(alice.id());
  HttpReply stolen = bob.call("search_customers", R"({"limit":1})");
  EXPECT_EQ(stolen.status, 404) << stolen.body;
  EXPECT_EQ(testing::httpRequest(port_, "DELETE", "/mcp/shop",
                                 {{"Authorization", "Bearer " + tokens_["bob"]}, {"Mcp-Session-Id", alice.id()}}, "")
                .status,
            404);

  // alice's session still works; every audit row names its real caller and client.
  EXPECT_EQ(alice.call("search_customers", R"({"limit":1})").status, 200);
  auto lines = auditLines(2);
  ASSERT_EQ(lines.size(), 2u) << serve_->stdoutText();
  for (const auto& line : lines) {
    EXPECT_EQ(line["identity"], "alice");
    EXPECT_EQ(line["client_name"], "alice-agent");
  }
}

// One key opening sessions without end pushes out only its own oldest sessions, never bob's.
TEST_F(FrontDoorTest, OneIdentityCannotPushOutOtherSessions) {
  start(/*auth=*/true);
  McpSession bob(port_, "/mcp/shop", tokens_["bob"], "bob-agent");
  ASSERT_TRUE(bob.ok()) << bob.error();
  McpSession first(port_, "/mcp/shop", tokens_["alice"]);
  ASSERT_TRUE(first.ok()) << first.error();
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(McpSession(port_, "/mcp/shop", tokens_["alice"]).ok()) << i;
  EXPECT_EQ(bob.call("search_customers", R"({"limit":1})").status, 200);
  EXPECT_EQ(first.call("search_customers", R"({"limit":1})").status, 404);  // beyond the 100 of alice's
}

// Header limits answer with their own status before the connection closes; refused tokens are
// counted and their log lines folded per source address.
TEST_F(FrontDoorTest, OversizedHeadersAndRefusedTokens) {
  start(/*auth=*/true);
  HttpReply longURL = testing::httpRequest(port_, "GET", "/mcp/shop?q=" + std::string(20000, 'a'), {}, "");
  EXPECT_EQ(longURL.status, 414) << longURL.error;
  HttpReply bigHeader = testing::httpRequest(port_, "GET", "/metrics", {{"X-Big", std::string(70000, 'b')}}, "");
  EXPECT_EQ(bigHeader.status, 431) << bigHeader.error;

  const int refused = 6;
  for (int i = 0; i < refused; ++i) {
    HttpReply r = testing::httpRequest(
        port_, "POST", "/mcp/shop",
        {{"Authorization", "Bearer velmo_" + std::string(64, '7')}, {"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "invalid token: invalid or revoked API key\n");
  }
  HttpReply metrics =
      testing::httpRequest(port_, "GET", "/metrics", {{"Authorization", "Bearer " + tokens_["alice"]}}, "");
  EXPECT_NE(metrics.body.find("velmo_auth_failures_total " + std::to_string(refused)), std::string::npos)
      << metrics.body;
  // Every refusal is in some line's count, and the burst took fewer lines than refusals: the
  // folded ones are summed up in a line of their own once the second is over.
  EXPECT_TRUE(serve_->waitForStderr("(repeated ", std::chrono::seconds(5))) << serve_->stderrText();
  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait(std::chrono::seconds(15)), 0);
  std::istringstream err(serve_->stderrText());
  int lines = 0, counted = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.find("authentication refused") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("source=127.0.0.1"), std::string::npos) << line;
    auto at = line.find("(repeated ");
    counted += at == std::string::npos ? 1 : std::stoi(line.substr(at + 10));
  }
  EXPECT_GE(lines, 1);
  EXPECT_LT(lines, refused);
  EXPECT_EQ(counted, refused);
}

TEST_F(FrontDoorTest, OversizedClientInfoIsCappedInTheAuditTrail) {
  start(/*auth=*/false);
  McpSession session(port_, "/mcp/shop", "", std::string(1 << 20, 'x'));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.call("search_customers", R"({"limit":1})").status, 200);
  auto lines = auditLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["client_name"], std::string(256, 'x'));
}

}  // namespace
}  // namespace velmo
