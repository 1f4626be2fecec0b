// The database side of a served velmo on a bad day: a policy's query timeout reached through
// `velmo serve` stops the statement in the database, and a PostgreSQL server restarted under
// load (fast and immediate shutdown) is ridden out without restarting velmo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::McpSession;
using testing::ServeProcess;

// The query timeout is the policy's; the restart test gives its calls more time than the
// timeout test, so that only the restarts can fail them, even on a loaded machine.
std::string policy(const std::string& queryTimeout) {
  return "default_max_rows: 10\nquery_timeout: " + queryTimeout +
         "\ntables:\n  orders: {expose: true}\n  very_slow: {expose: true}\n";
}

// A view that takes a minute to read.
constexpr const char* kVerySlow = "CREATE VIEW very_slow AS SELECT 1 AS id, pg_sleep(60)::text AS nap";

// What a tools/call reply says: the text of its result, and whether the result is an error.
struct CallOutcome {
  bool transportOK = false;  // an HTTP 200 with a JSON-RPC result
  bool isError = false;
  std::string text;
};

CallOutcome outcome(const testing::HttpReply& r) {
  CallOutcome o;
  if (r.status != 200) {
    o.text = "HTTP " + std::to_string(r.status) + " " + r.error + " " + r.body;
    return o;
  }
  auto msg = nlohmann::json::parse(r.body, nullptr, false);
  if (msg.is_discarded() || !msg.contains("result")) {
    o.text = "not a JSON-RPC result: " + r.body;
    return o;
  }
  o.transportOK = true;
  o.isError = msg["result"].value("isError", false);
  const auto& content = msg["result"]["content"];
  if (content.is_array() && !content.empty()) o.text = content[0].value("text", "");
  return o;
}

// A served velmo with one connector "shop" on dsn, with the policy of policy().
class Served {
 public:
  Served(const std::string& dsn, const std::string& queryTimeout) {
    port_ = testing::freePort();
    std::string config = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                                       "}\n"
                                                       "store: {driver: sqlite, path: " +
                                                       dir_.path() +
                                                       "/admin.db}\n"
                                                       "connectors:\n"
                                                       "  - id: shop\n"
                                                       "    database: {driver: postgres, dsn: \"" +
                                                       dsn +
                                                       "\"}\n"
                                                       "auth: {enabled: false}\n");
    std::string file = dir_.write("policy.yaml", policy(queryTimeout));
    auto applied = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config, "--file", file, "shop"});
    if (applied.exitStatus != 0) {
      error_ = "policy apply: " + applied.err;
      return;
    }
    serve_ =
        std::make_unique<ServeProcess>(VELMO_BIN, config, ServeProcess::Options{.out = ServeProcess::Stdout::Null});
    if (!serve_->ok()) error_ = serve_->error();
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  ServeProcess& process() { return *serve_; }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<ServeProcess> serve_;
};

// Statements of the database still running, other than the asking one.
std::vector<std::vector<std::string>> running(const testing::PgScratch& db) {
  return db.query(
      "SELECT query FROM pg_stat_activity WHERE datname = current_database() AND state <> 'idle' "
      "AND pid <> pg_backend_pid()");
}

TEST(DatabaseFaults, QueryTimeoutStopsTheStatementInTheDatabase) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.loadFixture("tools/shop.sql"), "");
  ASSERT_EQ(db.exec(kVerySlow), "");
  Served served(db.dsn(), "1s");
  ASSERT_EQ(served.error(), "");
  McpSession session(served.port(), "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();

  auto started = Clock::now();
  auto slow = outcome(session.call("search_very_slow", "{}"));
  auto elapsed = Clock::now() - started;
  ASSERT_TRUE(slow.transportOK) << slow.text;
  EXPECT_TRUE(slow.isError);
  EXPECT_EQ(slow.text, "postgres: executing query: context deadline exceeded");
  // Stopped by the 1 s timeout, not waited out (the view sleeps a minute), and stopped in the
  // database: nothing of it still runs there.
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(running(db), (std::vector<std::vector<std::string>>{}));
  // The connector serves the next call.
  auto next = outcome(session.call("search_orders", "{}"));
  EXPECT_TRUE(next.transportOK && !next.isError) << next.text;
}

// A PostgreSQL server of this test's own, started with initdb and pg_ctl (as the postgres
// user when running as root, since PostgreSQL refuses root).
class PrivatePostgres {
 public:
  PrivatePostgres() {
    bin_ = findBin();
    if (bin_.empty()) {
      error_ = "PostgreSQL server binaries not found";
      return;
    }
    port_ = testing::freePort();
    data_ = dir_.path() + "/data";
    chmod(dir_.path().c_str(), 0755);
    if (getuid() == 0) {
      auto own = testing::runProcess({"chown", "-R", "postgres:postgres", dir_.path()});
      if (own.exitStatus != 0) {
        error_ = "chown: " + own.err;
        return;
      }
    }
    auto init = asPostgres({bin_ + "/initdb", "-D", data_, "-U", "velmo", "-A", "trust", "--no-sync"});
    if (init.exitStatus != 0) {
      error_ = "initdb: " + init.out + init.err;
      return;
    }
    if (auto st = ctl({"start"}); !st.empty()) error_ = st;
  }
  ~PrivatePostgres() {
    if (!bin_.empty()) ctl({"stop", "-m", "immediate"});
  }

  const std::string& error() const { return error_; }
  std::string dsn() const {
    return "postgres://velmo@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&connect_timeout=5";
  }

  // pg_ctl with the server's options; "" on success, else what it said.
  std::string ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        bin_ + "/pg_ctl", "-D", data_, "-l", dir_.path() + "/server.log", "-w", "-t", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-o", "-p " + std::to_string(port_) + " -k " + dir_.path() +
                                       " -c listen_addresses=127.0.0.1 -F -c max_connections=50"});
    auto r = asPostgres(argv);
    return r.exitStatus == 0 ? "" : "pg_ctl " + args[0] + ": " + r.out + r.err;
  }

 private:
  static std::string findBin() {
    std::error_code ec;
    for (const char* d : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"})
      if (std::filesystem::exists(std::string(d) + "/initdb", ec)) return d;
    return "";
  }
  testing::ProcessResult asPostgres(std::vector<std::string> argv) {
    if (getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return testing::runProcess(argv);
  }

  testing::TempDir dir_;
  std::string bin_, data_, error_;
  int port_ = 0;
};

// Counts of what the load saw, and the longest call.
struct LoadTally {
  std::atomic<int> ok{0}, unavailable{0}, other{0};
  std::atomic<int64_t> longestMs{0};
  std::atomic<int64_t> lastOkMs{0};  // since the load started
  std::mutex mu;
  std::vector<std::string> surprises;  // guarded by mu
};

TEST(DatabaseFaults, PostgresRestartUnderLoadIsRiddenOut) {
  PrivatePostgres pg;  // never the shared server: this one is restarted
  ASSERT_EQ(pg.error(), "");
  testing::PgScratch db(pg.dsn());
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.loadFixture("tools/shop.sql"), "");
  ASSERT_EQ(db.exec(kVerySlow), "");
  Served served(db.dsn() + " connect_timeout=5", "20s");
  ASSERT_EQ(served.error(), "");

  LoadTally tally;
  std::atomic<bool> stop{false};
  auto loadStart = Clock::now();
  auto sinceStart = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loadStart); };
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      McpSession session(served.port(), "/mcp/shop");
      if (!session.ok()) {
        std::lock_guard lock(tally.mu);
        tally.surprises.push_back("session: " + session.error());
        return;
      }
      while (!stop) {
        auto began = Clock::now();
        auto o = outcome(session.call("search_orders", "{}"));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        int64_t prev = tally.longestMs.load();
        while (ms > prev && !tally.longestMs.compare_exchange_weak(prev, ms)) {
        }
        if (o.transportOK && !o.isError) {
          ++tally.ok;
          tally.lastOkMs = sinceStart().count();
        } else if (o.transportOK && o.text.starts_with("database unavailable")) {
          ++tally.unavailable;
          std::this_thread::sleep_for(50ms);
        } else {
          ++tally.other;
          std::lock_guard lock(tally.mu);
          if (tally.surprises.size() < 10) tally.surprises.push_back(o.text);
        }
      }
    });
  }

  // Waits until calls succeed again after the server came back; the time it took.
  auto recovered = [&](const char* mode) -> std::chrono::milliseconds {
    auto back = sinceStart();
    auto deadline = Clock::now() + 30s;
    while (tally.lastOkMs.load() <= back.count() + 50 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    auto took = std::chrono::milliseconds(tally.lastOkMs.load()) - back;
    RecordProperty(std::string("recovery_ms_") + mode, static_cast<int>(took.count()));
    return took;
  };

  std::this_thread::sleep_for(1s);
  int okBefore = tally.ok;
  EXPECT_GT(okBefore, 0) << "no call succeeded before the restart";

  ASSERT_EQ(pg.ctl({"restart", "-m", "fast"}), "");
  auto fast = recovered("fast");
  EXPECT_LT(fast, 5s) << "calls did not succeed again within seconds of a fast restart";

  ASSERT_EQ(pg.ctl({"stop", "-m", "immediate"}), "");
  std::this_thread::sleep_for(500ms);  // calls meet a server that is down
  ASSERT_EQ(pg.ctl({"start"}), "");
  auto immediate = recovered("immediate");
  EXPECT_LT(immediate, 5s) << "calls did not succeed again within seconds of an immediate restart";

  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& c : clients) c.join();

  RecordProperty("calls_ok", tally.ok.load());
  RecordProperty("calls_unavailable", tally.unavailable.load());
  RecordProperty("longest_call_ms", static_cast<int>(tally.longestMs.load()));
  // The server was never restarted, nothing but "database unavailable" failed, and no call hung.
  EXPECT_FALSE(served.process().wait(0ms).has_value()) << "velmo serve ended:\n" << served.process().stderrText();
  EXPECT_GT(tally.unavailable.load(), 0) << "the restarts were not seen";
  EXPECT_EQ(tally.other.load(), 0) << [&] {
    std::string all;
    for (const auto& s : tally.surprises) all += s + "\n";
    return all;
  }();
  EXPECT_LT(tally.longestMs.load(), 15000);
}

}  // namespace
}  // namespace velmo
