// MCP clients reaching the agent's tools through the edge: the runtime serves a PostgreSQL shop
// in this process, its tunnel keeps a mutually authenticated stream to the fake edge, and the
// edge relays initialize, tools/list and tools/call the way a remote client's requests arrive.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "driver/driver.h"
#include "driver/postgres/postgres.h"
#include "runtime/runtime.h"
#include "server/frontend.h"
#include "support/fake_edge.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

// The runtime takes SIGTERM on a thread of its own; every thread of this process must block it,
// so it is blocked before any thread starts.
[[maybe_unused]] const bool kSignalsBlocked = (runtime::Runtime::BlockSignals(), true);

using testing::Frame;
using namespace std::chrono_literals;
using testing::TunnelMcpClient;

class TunnelRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    static const bool registered = (driver::postgres::RegisterDriver(driver::DefaultRegistry()), true);
    (void)registered;
    pki_ = testing::EdgePki::Make(dir_);
    ASSERT_EQ(pki_.error, "");
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
  }

  // Writes the configuration, applies the policy and creates alice; returns the loaded config.
  config::Config configure(bool auth) {
    std::string path = dir_.write(
        "config.yaml", "server: {port: " + std::to_string(testing::freePort()) +
                           "}\nstore: {driver: sqlite, path: " + dir_.path() +
                           "/admin.db}\nconnectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                           db_->dsn() + "\"}\nauth: {enabled: " + (auth ? "true" : "false") + "}\n");
    std::string policy = dir_.write("policy.yaml", "tables:\n  customers: {expose: true, mask_columns: [ssn]}\n");
    auto applied = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", path, "--file", policy, "shop"});
    EXPECT_EQ(applied.exitStatus, 0) << applied.err;
    if (auth) {
      auto created = testing::runProcess({VELMO_BIN, "auth", "identity", "create", "--config", path, "alice"});
      EXPECT_EQ(created.exitStatus, 0) << created.err;
    }
    auto cfg = config::Load(path);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg.value_or(config::Config{});
  }

  // Runs the runtime with the tunnel as its background task until stop().
  void run(const config::Config& cfg, const std::string& edgeURL) {
    tunnel::TunnelClient::Settings s;
    s.EdgeURL = edgeURL;
    s.AgentID = "agent-1";
    s.CertificatePEM = pki_.AgentCertPEM;
    s.PrivateKeyPEM = pki_.AgentKeyPEM;
    s.CACertificatePEM = pki_.CaPEM;
    s.ConnectorPaths = {{"shop", "/mcp/shop"}};
    runtime::Options opts;
    opts.Observer = [this](const audit::Entry& e) {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(e);
    };
    opts.OnListening = [this](uint16_t port) { port_ = port; };
    opts.Tasks.push_back({"tunnel", [s](const Context& ctx, runtime::Runtime& rt) {
                            tunnel::TunnelClient(s).Serve(ctx, [&rt](http::Request& req) { return rt.Handle(req); });
                          }});
    runner_ = std::thread(
        [this, cfg, opts = std::move(opts)]() mutable { result_ = runtime::Runtime::Run(cfg, std::move(opts)); });
  }

  void stop() {
    if (!runner_.joinable()) return;
    kill(getpid(), SIGTERM);
    runner_.join();
    EXPECT_TRUE(result_.has_value()) << result_.error().message();
  }

  void TearDown() override { stop(); }

  std::vector<audit::Entry> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

  testing::TempDir dir_;
  testing::EdgePki pki_;
  std::unique_ptr<testing::PgScratch> db_;
  std::thread runner_;
  Status result_;
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::vector<audit::Entry> entries_;  // guarded by mu_
};

TEST_F(TunnelRelay, McpClientsReachTheToolsThroughTheEdge) {
  struct Case {
    bool auth;
    std::string identity;  // in the audit entry
  } cases[] = {{true, "alice"}, {false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth ? "authentication on" : "authentication off");
    testing::FakeEdge edge(pki_);
    ASSERT_TRUE(edge.ok()) << edge.error();
    run(configure(c.auth), edge.url());
    auto session = edge.nextSession(30s);
    ASSERT_NE(session, nullptr);
    TunnelMcpClient mcp(session, "shop", "alice");

    auto init = mcp.initialize();
    ASSERT_TRUE(init.has_value());
    ASSERT_EQ(init->http_status(), 200) << init->payload();
    ASSERT_FALSE(mcp.sessionID().empty());
    EXPECT_FALSE(testing::frameHeader(*init, "Content-Type").empty());

    auto list = mcp.rpc("tools/list", "{}");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->http_status(), 200) << list->payload();
    EXPECT_NE(list->payload().find("search_customers"), std::string::npos) << list->payload();

    auto call = mcp.rpc("tools/call", R"({"name":"search_customers","arguments":{"limit":1}})");
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->http_status(), 200) << call->payload();
    auto reply = nlohmann::json::parse(testing::jsonRpcBody(call->payload()));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(reply["result"].value("isError", false)) << reply.dump();

    std::vector<audit::Entry> seen;
    for (int i = 0; i < 250 && seen.empty(); ++i) {
      seen = entries();
      if (seen.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Tool, "search_customers");
    EXPECT_EQ(seen[0].Identity, c.identity);
    EXPECT_EQ(seen[0].RequestID, call->request_id());
    EXPECT_EQ(seen[0].ClientName, "edge-client");

    // A request without the caller the edge authenticated never reaches the handler.
    Frame anonymous = mcp.request(R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{}})");
    anonymous.clear_caller();
    std::string id = anonymous.request_id();
    ASSERT_TRUE(session->send(anonymous));
    auto refused = session->awaitAnswer(id);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->http_status(), 401);
    EXPECT_EQ(refused->payload(), R"({"error":"trusted caller identity is required"})");

    stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.clear();
    }
  }
}

// The relay marker is worth nothing from the network: only the tunnel can attach the identity.
TEST_F(TunnelRelay, RelayMarkerFromTheNetworkIsRefused) {
  testing::FakeEdge edge(pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  run(configure(/*auth=*/true), edge.url());
  ASSERT_NE(edge.nextSession(30s), nullptr);
  ASSERT_NE(port_.load(), 0);
  auto reply = testing::httpRequest(
      port_, "POST", "/mcp/shop",
      {{"Content-Type", "application/json"},
       {"Accept", "application/json, text/event-stream"},
       {"Authorization", std::string("Bearer ") + server::kRelayMarker}},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(reply.status, 401) << reply.error;
  EXPECT_EQ(reply.body, "invalid token: tunnel identity is not trusted\n");
}

}  // namespace
}  // namespace velmo
