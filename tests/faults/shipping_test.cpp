// Audit shipping from a served process to real peers over loopback: the collector command, a
// receiver of our own that can refuse or stall, and a fake OAuth 2.0 token endpoint. Every
// answered call's entry must arrive at least once, whatever the endpoint did meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/local_http_server.h"
#include "support/oauth_token_server.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::LocalReply;
using testing::LocalRequest;
using testing::ServeProcess;

// Waits until cond holds, up to limit.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The shipping endpoint: answers with the status it is told, records the request ids of the
// batches it accepts, and can hold its answer back until released.
class Receiver {
 public:
  Receiver()
      : http_([this](const LocalRequest& req) {
          std::unique_lock<std::mutex> lock(mu_);
          requests_.push_back(req);
          int status = status_;
          if (status / 100 == 2 || stall_) {
            for (const auto& e : nlohmann::json::parse(req.body, nullptr, false))
              if (e.is_object()) ids_.insert(e.value("request_id", ""));
            ++batches_;
          }
          cv_.wait(lock, [&] { return !stall_; });
          return LocalReply{status, "text/plain", "", {}};
        }) {}
  ~Receiver() { release(); }

  std::string url() const { return http_.url() + "/ingest"; }
  void setStatus(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = s;
  }
  // Records the next batches but answers none of them until release().
  void stall() {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  std::set<std::string> ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  int batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  std::vector<LocalRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  bool stall_ = false;
  int batches_ = 0;
  std::set<std::string> ids_;
  std::vector<LocalRequest> requests_;
  testing::LocalHTTPServer http_;
};

// The request ids of the audit lines a served process wrote to standard output.
std::set<std::string> auditIDs(const std::string& out) {
  std::set<std::string> ids;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.contains("tool")) ids.insert(line.value("request_id", ""));
    start = end + 1;
  }
  return ids;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ShippingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    port_ = testing::freePort();
  }

  // A served shop whose audit store ships to endpoint every 200 ms; shipper holds extra keys of
  // the shipper section (headers, oauth2) as YAML flow entries.
  std::string writeConfig(const std::string& endpoint, const std::string& shipper = "") {
    std::string cfg = "server: {port: " + std::to_string(port_) + "}\nstore: {driver: sqlite, path: " + dir_.path() +
                      "/admin.db}\naudit:\n  sqlite_path: " + dir_.path() + "/audit.db\n  shipper: {endpoint: \"" +
                      endpoint + "\", interval: 200ms, batch_size: 50" + (shipper.empty() ? "" : ", " + shipper) +
                      "}\nconnectors:\n  - id: shop\n    database: "
                      "{driver: postgres, dsn: \"" +
                      db_->dsn() + "\"}\n";
    config_ = dir_.write("config.yaml", cfg);
    auto policy = dir_.write("policy.yaml", "tables:\n  orders: {expose: true}\n");
    auto r = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config_, "--file", policy, "shop"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return config_;
  }

  // Makes n calls on `clients` sessions at once, each with a request id of its own; returns how
  // many were answered.
  int load(int clients, int n) {
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        testing::McpSession s(port_, "/mcp/shop");
        if (!s.ok()) return;
        for (int i = 0; i < n / clients; ++i) {
          s.setRequestID("req-" + std::to_string(nextRequest_++));
          if (s.call("get_orders_by_pk", R"({"id":1})").status == 200) ++answered;
        }
      });
    for (auto& t : threads) t.join();
    return answered;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_;
  std::atomic<int> nextRequest_{0};
};

TEST_F(ShippingTest, CollectorCountsWhatServeShips) {
  int collectorPort = testing::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(collectorPort);
  ServeProcess collector(VELMO_BIN, "",
                         {.readyText = "velmo collector listening", .command = {"collector", "--addr", addr}});
  ASSERT_TRUE(collector.ok()) << collector.error();
  EXPECT_NE(collector.stderrText().find("ingest=/ingest"), std::string::npos) << collector.stderrText();
  auto get = testing::httpRequest(collectorPort, "GET", "/ingest", {}, "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  auto object = testing::httpRequest(collectorPort, "POST", "/ingest", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(object.body.rfind("invalid batch: ", 0), 0u) << object.body;
  EXPECT_EQ(testing::httpRequest(collectorPort, "POST", "/ingest", {}, "[]").status, 202);
  EXPECT_EQ(testing::httpRequest(collectorPort, "GET", "/stats", {}, "").body,
            "{\"batches_received\":1,\"entries_received\":0}\n");

  writeConfig("http://" + addr + "/ingest");
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  ASSERT_EQ(load(2, 20), 20);
  EXPECT_TRUE(eventually([&] {
    auto stats =
        nlohmann::json::parse(testing::httpRequest(collectorPort, "GET", "/stats", {}, "").body, nullptr, false);
    return stats.is_object() && stats.value("entries_received", 0) == 20;
  })) << testing::httpRequest(collectorPort, "GET", "/stats", {}, "").body;
  EXPECT_TRUE(serve.waitForStderr("shipped audit entries", 5s));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(15s), 0);
  collector.signal(SIGTERM);
  EXPECT_EQ(collector.wait(10s), 0);
}

TEST_F(ShippingTest, RefusalsKeepEntriesAndAnOutageUnderLoadLosesNone) {
  Receiver rx;
  rx.setStatus(503);
  writeConfig(rx.url());
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  // Calls keep coming while the endpoint refuses; each refusal is a warning and nothing is lost.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread traffic([&] {
    while (!stop) answered += load(4, 40);
  });
  for (int status : {503, 302, 401, 500}) {
    rx.setStatus(status);
    std::string want = "returned status " + std::to_string(status);
    EXPECT_TRUE(eventually([&] { return count(serve.stderrText(), want) >= 2; })) << serve.stderrText();
  }
  EXPECT_EQ(rx.batches(), 0);
  stop = true;
  traffic.join();
  rx.setStatus(204);
  auto sent = [&] { return auditIDs(serve.stdoutText()); };
  ASSERT_TRUE(eventually([&] { return sent().size() >= static_cast<size_t>(answered.load()); }));
  EXPECT_TRUE(eventually([&] {
    auto got = rx.ids();
    for (const auto& id : sent())
      if (!got.contains(id)) return false;
    return true;
  })) << "arrived "
      << rx.ids().size() << " of " << sent().size();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(count(serve.stderrText(), "audit shipping failed, will retry next cycle") >= 8, true);
}

TEST_F(ShippingTest, KillBetweenAcceptanceAndDeletionSendsTheBatchAgain) {
  Receiver rx;
  writeConfig(rx.url());
  std::set<std::string> firstRun;
  {
    rx.stall();
    ServeProcess serve(VELMO_BIN, config_);
    ASSERT_TRUE(serve.ok()) << serve.error();
    ASSERT_EQ(load(2, 10), 10);
    ASSERT_TRUE(eventually([&] { return rx.batches() >= 1; }));
    // Audit lines reach standard output through a writer thread.
    ASSERT_TRUE(eventually([&] { return auditIDs(serve.stdoutText()).size() == 10; }));
    firstRun = auditIDs(serve.stdoutText());
    // The endpoint has the batch; velmo dies before it hears so.
    serve.signal(SIGKILL);
    serve.wait(10s);
  }
  rx.release();
  int before = rx.batches();
  ServeProcess again(VELMO_BIN, config_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(eventually([&] { return rx.batches() > before; }));
  auto got = rx.ids();
  for (const auto& id : firstRun) EXPECT_TRUE(got.contains(id)) << id;
}

TEST_F(ShippingTest, TokenTroubleWarnsEachCycleAndRecovers) {
  testing::OAuthTokenServer tokens("velmo", "s3cret");
  Receiver rx;
  writeConfig(rx.url(), "headers: {X-Api-Key: endpoint-only}, oauth2: {token_url: \"" + tokens.url() +
                            "\", client_id: velmo, client_secret: s3cret, scopes: [audit]}");
  // No token from the start: a ship tick that comes before the first mode below ships nothing.
  tokens.setMode(testing::OAuthTokenServer::Mode::kDown);
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  ASSERT_EQ(load(1, 3), 3);
  for (auto mode : {testing::OAuthTokenServer::Mode::kDown, testing::OAuthTokenServer::Mode::kGarbage}) {
    tokens.setMode(mode);
    size_t seen = count(serve.stderrText(), "fetching OAuth 2.0 token from");
    EXPECT_TRUE(eventually([&] { return count(serve.stderrText(), "fetching OAuth 2.0 token from") >= seen + 2; }))
        << serve.stderrText();
  }
  EXPECT_EQ(rx.batches(), 0);
  tokens.setMode(testing::OAuthTokenServer::Mode::kOK);
  EXPECT_TRUE(eventually([&] { return rx.ids().size() == 3; }));
  ASSERT_EQ(load(1, 4), 4);
  EXPECT_TRUE(eventually([&] { return rx.ids().size() == 7; }));
  // One token for every batch; the static header went to the endpoint only.
  EXPECT_EQ(tokens.issued(), 1);
  for (const auto& r : rx.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer token-1");
    EXPECT_EQ(r.headers.at("x-api-key"), "endpoint-only");
  }
  for (const auto& r : tokens.requests()) EXPECT_EQ(r.headers.count("x-api-key"), 0u);
  EXPECT_EQ(serve.stderrText().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace velmo
