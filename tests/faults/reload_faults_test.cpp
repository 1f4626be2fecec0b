// SIGHUP on a bad day: a reload that cannot read the admin store keeps the running tools, and a
// call that is running when a reload closes the old drivers still completes.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;

// Runs every test once with an SQLite and once with a PostgreSQL admin store. The fixture prepares
// only the databases and the config; each test applies its own policy, starts the server, sends
// SIGHUP and follows the reload through the server's log on standard error. Waiting for the log
// line matters, because the signal returns before the reload has happened.
class ReloadFaultsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    std::string store = "store: {driver: sqlite, path: " + storePath() + "}\n";
    // The admin store gets a scratch database apart from the shop's, so breakStore() can drop it
    // while the tools still have their data.
    if (GetParam() == "postgres") {
      adminDB_ = std::make_unique<testing::PgScratch>(server);
      ASSERT_TRUE(adminDB_->ok()) << adminDB_->error();
      store = "store: {driver: postgres, dsn: \"" + adminDB_->dsn() + "\"}\n";
    }
    port_ = testing::freePort();
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) + "}\n" + store +
                                            "connectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                                            db_->dsn() + "\"}\n");
  }

  // Used both for the config and by breakStore(), so the file that gets damaged is the one the
  // server opened.
  std::string storePath() const { return dir_.path() + "/admin.db"; }

  void applyPolicy(const std::string& yaml) {
    auto file = dir_.write("policy.yaml", yaml);
    auto r = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config_, "--file", file, "shop"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  // Makes the admin store unreadable for the running server.
  void breakStore() {
    if (adminDB_) {
      // Sent over the shop's connection, because PostgreSQL does not let a session drop the
      // database it is connected to. FORCE ends the server's open connections, which would
      // otherwise make the drop fail.
      ASSERT_EQ(db_->exec("DROP DATABASE \"" + adminDB_->name() + "\" WITH (FORCE)"), "");
      return;
    }
    // Overwritten in place, so the server's open handle reads the garbage too.
    std::fstream f(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    // Starting at offset 0, this destroys the header by which SQLite recognises a database file.
    std::string garbage(8192, 'x');
    // The stream is flushed and closed when f goes out of scope, so the garbage is in the file
    // before the caller sends SIGHUP.
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  // Parses without exceptions: a body that is not JSON is recorded as a failure and gives null. A
  // JSON-RPC error, which has no result, also gives null but records nothing here.
  static nlohmann::json result(const testing::HttpReply& r) {
    auto msg = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(msg.is_discarded()) << r.status << " " << r.error << " " << r.body;
    return msg.is_discarded() ? nlohmann::json() : msg.value("result", nlohmann::json());
  }

  // Keeps the order in which the server lists the tools, so comparing two of these lists also
  // checks the order.
  static std::vector<std::string> toolNames(testing::McpSession& s) {
    std::vector<std::string> names;
    for (const auto& t : result(s.rpc("tools/list", "{}")).value("tools", nlohmann::json::array()))
      names.push_back(t["name"]);
    return names;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_, adminDB_;
  int port_ = 0;
  std::string config_;
};

INSTANTIATE_TEST_SUITE_P(AdminStores, ReloadFaultsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(ReloadFaultsTest, ReloadFailingInTheAdminStoreKeepsTheRunningTools) {
  applyPolicy("tables:\n  customers: {expose: true}\n");
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  testing::McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  auto before = toolNames(session);
  ASSERT_EQ(before, (std::vector<std::string>{"search_customers", "aggregate_customers", "get_customers_by_pk",
                                              "schema_overview"}));

  breakStore();
  serve.signal(SIGHUP);
  // Without this wait the calls below could be answered before the reload was even tried, and
  // would prove nothing.
  ASSERT_TRUE(serve.waitForStderr("reload failed, keeping previous state", 15s)) << serve.stderrText();
  auto err = serve.stderrText();
  // The logged cause must be the policy read, which shows that the broken store stopped the reload
  // and not something else.
  EXPECT_NE(err.find("error=\"reading policy for connector \\\"shop\\\": "), std::string::npos) << err;

  // The same session is used again, so it has to survive the failed reload as well.
  EXPECT_EQ(toolNames(session), before);
  auto r = result(session.call("search_customers", R"({"limit":1})"));
  // The default of true makes a result without the flag count as a failure.
  EXPECT_FALSE(r.value("isError", true)) << r.dump();
  EXPECT_EQ(r["structuredContent"]["row_count"], 1) << r.dump();
  // The server stays up and stops cleanly.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(10s), 0) << serve.stderrText();
}

// Starts a slow call in a second thread, reloads while its statement runs in the database, and
// checks that the reload ends first and the call still returns its row. The policy's timeout of 20
// seconds leaves the three-second query ample room.
TEST_P(ReloadFaultsTest, CallInFlightCompletesWhileTheReloadClosesItsDriver) {
  // One row of slow_orders takes 3 seconds in the database.
  applyPolicy("query_timeout: 20s\ntables:\n  slow_orders: {expose: true}\n");
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  testing::McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();

  std::atomic<bool> done = false;
  testing::HttpReply reply;
  std::thread caller([&] {
    // reply is a plain variable, so the main thread may read it only after the join. Only done,
    // which is atomic and set after it, is looked at earlier.
    reply = session.call("search_slow_orders", R"({"limit":1})");
    done = true;
  });
  // Wait until the statement runs in the database.
  auto running = [&] {
    // This query contains the text slow_orders itself, so its own backend has to be left out of
    // the count. The answer comes as rows of strings, hence one row holding "1".
    return db_->query(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
               "AND query LIKE '%slow_orders%' AND pid <> pg_backend_pid()") ==
           std::vector<std::vector<std::string>>{{"1"}};
  };
  // Waits about two seconds at most and stops as soon as the statement shows up, so that most of
  // its three seconds remain for the reload.
  for (int i = 0; i < 100 && !running(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(running()) << "the slow call did not start";

  serve.signal(SIGHUP);
  ASSERT_TRUE(serve.waitForStderr("reload complete", 15s)) << serve.stderrText();
  // A reload that waited for running calls would reach this point with done already true.
  EXPECT_FALSE(done) << "the reload should finish while the call still runs";
  caller.join();
  auto r = result(reply);
  EXPECT_FALSE(r.value("isError", true)) << r.dump();
  EXPECT_EQ(r["structuredContent"]["row_count"], 1) << r.dump();
  // The new set serves the next call.
  testing::McpSession next(port_, "/mcp/shop");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_FALSE(result(next.call("schema_overview", "{}")).value("isError", true));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(10s), 0) << serve.stderrText();
}

}  // namespace
}  // namespace velmo
