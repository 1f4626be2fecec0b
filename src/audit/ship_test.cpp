/*
 * Runs the shipping code end to end: a real SQLite store in a temporary directory, HTTPShipper,
 * and local HTTP servers that play the endpoint and the token service. A test fills the store,
 * ships through ShipOnce, ShipBatch or RunShipLoop, then compares what the Receiver recorded with
 * what the store still holds. Both sides matter, since an entry may leave the store only once the
 * endpoint has accepted it. Receiver state sits behind a mutex because its handler and the test
 * body work on it concurrently.
 */
#include "audit/ship.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit/log_capture.h"
#include "audit/store.h"
#include "support/local_http_server.h"
#include "support/oauth_token_server.h"
#include "support/tempdir.h"

namespace velmo::audit {
namespace {

using testing::LocalReply;
using testing::LocalRequest;

// The shipping endpoint: records every batch and answers with the status it is given.
class Receiver {
 public:
  // The request is recorded before its answer is chosen, so requests() also shows refused batches,
  // while ids() and verdicts() grow on a 2xx only.
  Receiver()
      : http_([this](const LocalRequest& req) {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
          // The size limit comes before the configured status, so an oversized body gets 413 even
          // while status_ is 202. A body of exactly maxBody_ bytes passes, and 0 means no limit.
          if (maxBody_ > 0 && req.body.size() > maxBody_) return LocalReply{413, "text/plain", "too large", {}};
          LocalReply r{status_, "text/plain", "", {}};
          // The redirect leads to a server that answers 200, so a client that followed it would
          // take the batch for delivered and the entries would be deleted.
          if (status_ == 302) r.headers["Location"] = accepting_.url() + "/ingest";
          if (status_ / 100 == 2) {
            for (const auto& e : nlohmann::json::parse(req.body)) {
              // The two lists are pushed to in pairs, so one index names the same entry in both; a
              // missing field is recorded as an empty string.
              ids_.push_back(e.value("request_id", ""));
              verdicts_.push_back(e.value("verdict", ""));
            }
          }
          return r;
        }),
        accepting_([](const LocalRequest&) {
          return LocalReply{200, "text/plain", "ok", {}};
        }) {}

  std::string url() const { return http_.url() + "/ingest"; }
  void setStatus(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = s;
  }
  void setMaxBody(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    maxBody_ = n;
  }
  std::vector<LocalRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // request_id of every entry in an accepted batch, in arrival order.
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  // The verdict of each entry in ids(), in the same order.
  std::vector<std::string> verdicts() {
    std::lock_guard<std::mutex> lock(mu_);
    return verdicts_;
  }

 private:
  std::mutex mu_;
  int status_ = 202;
  size_t maxBody_ = 0;
  std::vector<LocalRequest> requests_;
  std::vector<std::string> ids_;
  std::vector<std::string> verdicts_;
  // Declared after the mutex and the lists, so the server is destroyed before the state its
  // handler uses.
  testing::LocalHTTPServer http_;
  testing::LocalHTTPServer accepting_;  // where a 302 points: it would answer 200 to anything
};

class ShipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::OpenStore(dir_.path() + "/audit.db");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  // Request ids take their number from added_, which runs on across calls: add(10, "a") then
  // add(10, "b") gives a0 to a9 and b10 to b19. Only the params restart from 0 with each call.
  void add(int n, const std::string& prefix = "r") {
    for (int i = 0; i < n; ++i) {
      Entry e;
      e.Timestamp = now();
      e.RequestID = prefix + std::to_string(added_++);
      e.Tool = "get_orders_by_pk";
      e.Verdict = kAllowed;
      e.Params = nlohmann::ordered_json{{"id", i}};
      ASSERT_TRUE(store_->Insert(ctx_, e));
    }
  }
  // Rows of calls still in flight are not counted, as Unshipped leaves them out. A failed read
  // gives -1, which fails a comparison with 0 and also ends the loops that wait while left() > 0.
  int64_t left() {
    auto rows = store_->Unshipped(ctx_, 1000000);
    return rows ? static_cast<int64_t>(rows->size()) : -1;
  }
  HTTPShipper shipper(const config::ShipperConfig& cfg) { return HTTPShipper(cfg.Endpoint, NewHTTPShipperClient(cfg)); }

  Context ctx_ = Context::Background();
  // Must stay above store_: members are destroyed in reverse order, so the store lets go of its
  // file before the directory object goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  int added_ = 0;
};

TEST_F(ShipTest, BatchesGoOutOldestFirstWithTheirHeaders) {
  Receiver rx;
  // The 200 in here has no effect on the batches: the shipper takes only the endpoint, headers and
  // OAuth 2.0 part, and the batch size is the argument of ShipOnce.
  config::ShipperConfig cfg{rx.url(), {}, 200, {{"x-api-key", "k1"}, {"X-Tenant", "t"}}, std::nullopt};
  auto s = shipper(cfg);
  add(450);
  std::vector<int64_t> counts;
  for (int i = 0; i < 4; ++i) {
    auto n = ShipOnce(ctx_, *store_, s, 200);
    ASSERT_TRUE(n) << n.error().message();
    counts.push_back(*n);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{200, 200, 50, 0}));
  EXPECT_EQ(left(), 0);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 3u);  // an empty store sends nothing
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("x-api-key"), "k1");
    EXPECT_EQ(r.headers.at("x-tenant"), "t");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
  auto ids = rx.ids();
  ASSERT_EQ(ids.size(), 450u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "r" + std::to_string(i));
}

TEST_F(ShipTest, OnlyTwoHundredsAreSuccess) {
  Receiver rx;
  auto s = shipper({rx.url(), {}, 10, {}, std::nullopt});
  add(3);
  // None of these is 413, so shipRows does not split the batch and all three entries stay for the
  // next status.
  for (int status : {302, 401, 500, 404}) {
    rx.setStatus(status);
    auto n = ShipOnce(ctx_, *store_, s, 10);
    ASSERT_FALSE(n) << status;
    EXPECT_EQ(n.error().message(),
              fmt::format("shipper \"http\": shipper endpoint {} returned status {}", rx.url(), status));
    EXPECT_EQ(left(), 3) << status;
  }
  rx.setStatus(204);
  auto n = ShipOnce(ctx_, *store_, s, 10);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(left(), 0);
}

TEST_F(ShipTest, EndpointDownKeepsEntries) {
  int port;
  {
    Receiver gone;
    // stoi stops at the slash after the digits, so the path behind the port does no harm. The
    // receiver ends with this block and leaves a port nobody listens on.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  std::string url = fmt::format("http://127.0.0.1:{}/ingest", port);
  auto s = shipper({url, {}, 10, {}, std::nullopt});
  add(2);
  auto n = ShipOnce(ctx_, *store_, s, 10);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("shipper \"http\": shipping batch to " + url + ": "), std::string::npos)
      << n.error().message();
  EXPECT_EQ(left(), 2);
}

// The big entry is row 10 of 21, counted from 0. The batch splits into 10 and 11 rows, the 11 into
// 5 and 6, the 5 into 2 and 3, and the 2 into single rows, where the big entry is refused alone.
// That refusal does not stop the halves still to come, so the 10 entries behind it go out too.
TEST_F(ShipTest, OversizedEntryIsSetAsideAndTheRestGoes) {
  Receiver rx;
  rx.setMaxBody(4000);
  auto s = shipper({rx.url(), {}, 50, {}, std::nullopt});
  add(10, "a");
  Entry big;
  big.Timestamp = now();
  big.RequestID = "big";
  big.Verdict = kError;
  big.Message = std::string(8000, 'x');
  ASSERT_TRUE(store_->Insert(ctx_, big));
  add(10, "b");
  // ShipBatch rather than ShipOnce, which would return the error alone and drop the count of the
  // 20 that went.
  auto r = ShipBatch(ctx_, *store_, s, 50);
  EXPECT_EQ(r.Read, 21);
  EXPECT_EQ(r.Shipped, 20);
  ASSERT_FALSE(r.Err);
  EXPECT_NE(r.Err.error().message().find("is too large for the endpoint, it stays in the store"), std::string::npos)
      << r.Err.error().message();
  auto rest = store_->Unshipped(ctx_, 10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].Entry.RequestID, "big");
  EXPECT_EQ(rx.ids().size(), 20u);
}

TEST_F(ShipTest, TextThatIsNotUTF8IsShippedWithReplacementCharacters) {
  Receiver rx;
  auto s = shipper({rx.url(), {}, 10, {}, std::nullopt});
  add(2);
  // Damage the first row the way another writer could: bytes that are not UTF-8.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() + "/audit.db").c_str(), &db), SQLITE_OK);
  // The two columns take different ways to the endpoint. Params that do not parse are repaired in
  // readEntry and parsed again; the message is read as it is, and its bad bytes are replaced when
  // EncodeBatch dumps the entry.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE audit_entries SET params = CAST(X'7B2261223A22FF227D' AS TEXT), "
                         "message = CAST(X'6261642000C3' AS TEXT) WHERE request_id = 'r0'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto n = ShipOnce(ctx_, *store_, s, 10);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto batch = nlohmann::json::parse(rx.requests().at(0).body);
  EXPECT_EQ(batch[0]["params"]["a"], "\xEF\xBF\xBD");
  EXPECT_EQ(batch[1]["request_id"], "r1");
}

// 1050 entries at 100 a batch make ten full batches and one of 50, which ends the cycle because it
// is short: 11 requests and one log line with the sum. Later ticks find the store empty and add
// neither a request nor a line.
TEST_F(ShipTest, LoopDrainsABacklogWithinOneTickAndStopsWithItsContext) {
  Receiver rx;
  auto s = shipper({rx.url(), {}, 100, {}, std::nullopt});
  add(1050);
  LogCapture logs;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread loop([&] { RunShipLoop(ctx, *store_, s, std::chrono::milliseconds(300), 100); });
  for (int i = 0; i < 100 && left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left(), 0);
  ctx.Cancel();
  // The store is empty before the loop writes its log line, so the logs are read only after the
  // join.
  loop.join();
  auto shipped = logs.matching("shipped audit entries");
  ASSERT_EQ(shipped.size(), 1u);  // one tick took it all
  EXPECT_NE(shipped[0].find("count=1050"), std::string::npos) << shipped[0];
  EXPECT_EQ(rx.requests().size(), 11u);
}

TEST_F(ShipTest, LoopLogsFailuresAndRetriesNextTick) {
  Receiver rx;
  rx.setStatus(500);
  auto s = shipper({rx.url(), {}, 100, {}, std::nullopt});
  add(5);
  LogCapture logs;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread loop([&] { RunShipLoop(ctx, *store_, s, std::chrono::milliseconds(100), 100); });
  for (int i = 0; i < 100 && logs.matching("audit shipping failed").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.setStatus(200);
  for (int i = 0; i < 100 && left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(left(), 0);
  auto failed = logs.matching("audit shipping failed, will retry next cycle");
  // At least two, not exactly two: another tick may fail before the status change takes effect.
  ASSERT_GE(failed.size(), 2u);
  EXPECT_NE(failed[0].find("returned status 500"), std::string::npos) << failed[0];
}

// Calls complete while batches go out every few milliseconds. A row read while its call was
// running must not be shipped, and a row shipped must not be one whose call completed after it
// was read: each entry reaches the endpoint once, in its completed form.
TEST_F(ShipTest, EntriesCompletedWhileShippingArriveCompleteAndOnce) {
  // If a pending row were shipped and deleted, Complete would find no row to update and insert the
  // finished entry anew, so its request id would arrive twice.
  Receiver rx;
  auto s = shipper({rx.url(), {}, 50, {}, std::nullopt});
  constexpr int kThreads = 4, kCalls = 400;
  std::atomic<bool> calling{true};
  std::thread shipping([&] {
    while (calling.load()) {
      (void)ShipBatch(ctx_, *store_, s, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Entry e;
        e.Timestamp = now();
        e.RequestID = fmt::format("c{}-{}", t, i);
        e.Tool = "update_orders_by_pk";
        e.Verdict = kPending;
        // From here until Complete the row is in flight, and Unshipped reads past it.
        auto id = store_->InsertPending(ctx_, e);
        ASSERT_TRUE(id) << id.error().message();
        e.Verdict = kAllowed;
        e.RowCount = 1;
        ASSERT_TRUE(store_->Complete(ctx_, *id, e));
      }
    });
  }
  // The order matters: shipping runs until the last caller is done, and it is joined before the
  // final drain, because two shippers at once could read the same rows and send them twice.
  for (auto& c : callers) c.join();
  calling = false;
  shipping.join();
  while (left() > 0) ASSERT_TRUE(ShipOnce(ctx_, *store_, s, 50));

  auto ids = rx.ids();
  auto verdicts = rx.verdicts();
  std::map<std::string, std::vector<std::string>> arrived;
  for (size_t i = 0; i < ids.size(); ++i) arrived[ids[i]].push_back(verdicts[i]);
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kThreads * kCalls));
  // Comparing with a one-element list catches both a duplicate and an entry that went out before
  // it was completed.
  for (const auto& [id, vs] : arrived) EXPECT_EQ(vs, std::vector<std::string>{"allowed"}) << id;
}

class OAuthShipTest : public ShipTest {
 protected:
  config::ShipperConfig cfg(const Receiver& rx, std::map<std::string, std::string> headers = {}) {
    return {rx.url(),
            {},
            100,
            std::move(headers),
            config::OAuth2Config{tokens_.url(), "ship client", "s3cr:t&", {"audit.write", "x"}}};
  }
  // An absent header gives an empty string, so the comparison fails with a readable message
  // instead of at() throwing.
  std::string bearerOf(const LocalRequest& r) {
    auto it = r.headers.find("authorization");
    return it == r.headers.end() ? "" : it->second;
  }
  testing::OAuthTokenServer tokens_{"ship client", "s3cr:t&"};
};

TEST_F(OAuthShipTest, TokenFetchedOnceReusedAndKeptFromOtherParties) {
  Receiver rx;
  auto s = shipper(cfg(rx, {{"X-Api-Key", "for the endpoint only"}}));
  for (int i = 0; i < 3; ++i) {
    // Each round needs a new row: with an empty store ShipBatch sends nothing, and no token would
    // be needed.
    add(1);
    ASSERT_TRUE(ShipOnce(ctx_, *store_, s, 100));
  }
  EXPECT_EQ(tokens_.issued(), 1);
  for (const auto& r : rx.requests()) {
    EXPECT_EQ(bearerOf(r), "Bearer token-1");
    EXPECT_EQ(r.headers.at("x-api-key"), "for the endpoint only");
  }
  auto tokenReqs = tokens_.requests();
  ASSERT_EQ(tokenReqs.size(), 1u);
  EXPECT_EQ(tokenReqs[0].headers.count("x-api-key"), 0u);
  EXPECT_EQ(tokenReqs[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_NE(tokenReqs[0].body.find("scope=audit.write+x"), std::string::npos) << tokenReqs[0].body;
}

TEST_F(OAuthShipTest, CredentialsMoveToTheFormWhenBasicIsRefused) {
  tokens_.refuseBasic(true);
  tokens_.setExpiresIn(5);  // inside the refresh margin: every request needs a new token
  Receiver rx;
  auto s = shipper(cfg(rx));
  // One shipper serves both rounds, so what its token source learned from the first refusal still
  // holds for the second token.
  for (int i = 0; i < 2; ++i) {
    add(1);
    auto n = ShipOnce(ctx_, *store_, s, 100);
    ASSERT_TRUE(n) << n.error().message();
  }
  EXPECT_EQ(tokens_.issued(), 2);
  // Basic then form for the first token; the second goes straight to the form.
  auto reqs = tokens_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 1u);
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);
  EXPECT_NE(reqs[1].body.find("client_id=ship+client&client_secret=s3cr%3At%26"), std::string::npos) << reqs[1].body;
  EXPECT_EQ(reqs[2].headers.count("authorization"), 0u);
}

TEST_F(OAuthShipTest, TokenEndpointTroubleKeepsEntriesUntilItRecovers) {
  Receiver rx;
  auto s = shipper(cfg(rx));
  add(4);
  struct Case {
    testing::OAuthTokenServer::Mode mode;
    std::string want;
  } cases[] = {
      {testing::OAuthTokenServer::Mode::kDown, "status 503: token service unavailable"},
      {testing::OAuthTokenServer::Mode::kGarbage,
       "the answer is not a JSON object (Content-Type \"text/html\", 24 bytes)"},
  };
  for (const auto& c : cases) {
    tokens_.setMode(c.mode);
    auto n = ShipOnce(ctx_, *store_, s, 100);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "shipper \"http\": shipping batch to " + rx.url() +
                                       ": fetching OAuth 2.0 token from " + tokens_.url() + ": " + c.want);
    EXPECT_EQ(left(), 4);
  }
  // The token is fetched before the batch is posted, so without one the endpoint sees no request
  // at all.
  EXPECT_TRUE(rx.requests().empty());
  tokens_.setMode(testing::OAuthTokenServer::Mode::kOK);
  auto n = ShipOnce(ctx_, *store_, s, 100);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
}

TEST_F(OAuthShipTest, RefusedTokenIsFetchedAgainAndStaticAuthorizationWins) {
  Receiver rx;
  auto s = shipper(cfg(rx));
  add(1);
  rx.setStatus(401);
  ASSERT_FALSE(ShipOnce(ctx_, *store_, s, 100));
  rx.setStatus(200);
  // No new row is added: the entry refused with 401 is still stored and goes out now with a fresh
  // token.
  ASSERT_TRUE(ShipOnce(ctx_, *store_, s, 100));
  EXPECT_EQ(tokens_.issued(), 2);
  EXPECT_EQ(bearerOf(rx.requests().back()), "Bearer token-2");

  Receiver rx2;
  auto fixed = shipper(cfg(rx2, {{"Authorization", "Bearer operator-set"}}));
  add(1);
  ASSERT_TRUE(ShipOnce(ctx_, *store_, fixed, 100));
  EXPECT_EQ(bearerOf(rx2.requests().back()), "Bearer operator-set");
}

}  // namespace
}  // namespace velmo::audit
