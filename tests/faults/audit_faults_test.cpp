// The audit trail of a running `velmo serve` under faults: a standard output nobody reads, an
// audit disk that takes no more bytes (failing open and failing closed), a kill between the
// database change and its audit entry, and the rotating log file losing its directory.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "sqlitedb/sqlitedb.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::McpSession;
using testing::ServeProcess;

const char* kPolicy = R"(
default_max_rows: 10
query_timeout: 60s
tables:
  orders:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [status], returning: [id, status]}
  notes: {expose: true}
)";

struct AuditRow {
  int64_t id = 0;
  std::string tool, verdict, message, params;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The text content of a tools/call answer and whether it is an error result; empty text when
// the answer is not a tool result at all.
struct ToolAnswer {
  bool isError = false;
  std::string text;
};
ToolAnswer answer(const testing::HttpReply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return {true, ""};
  return {j["result"].value("isError", false), j["result"]["content"][0].value("text", "")};
}

class AuditFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    port_ = testing::freePort();
    auditDB_ = dir_.path() + "/audit.db";
  }

  // Writes the configuration with extra lines in its audit section and applies the policy.
  std::string configure(const std::string& auditExtra) {
    std::string config = dir_.write(
        "config.yaml", "server: {port: " + std::to_string(port_) + "}\nstore: {driver: sqlite, path: " + dir_.path() +
                           "/admin.db}\nconnectors:\n  - id: shop\n    database: "
                           "{driver: postgres, dsn: \"" +
                           db_->dsn() + "\"}\naudit:\n  sqlite_path: " + auditDB_ + "\n" + auditExtra);
    std::string policy = dir_.write("policy.yaml", kPolicy);
    auto applied = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config, "--file", policy, "shop"});
    EXPECT_EQ(applied.exitStatus, 0) << applied.err;
    return config;
  }

  // Every row of the audit store, oldest first, read on a connection of the test's own.
  std::vector<AuditRow> auditRows() {
    std::vector<AuditRow> rows;
    auto db = sqlitedb::Database::Open(auditDB_, 5000);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return rows;
    auto stmt = (*db)->Prepare("SELECT id, tool, verdict, message, params FROM audit_entries ORDER BY id",
                               Context::Background());
    EXPECT_TRUE(stmt) << stmt.error().message();
    while (stmt) {
      auto row = stmt->Step();
      EXPECT_TRUE(row) << row.error().message();
      if (!row || !*row) break;
      rows.push_back(
          {stmt->ColumnInt(0), stmt->ColumnText(1), stmt->ColumnText(2), stmt->ColumnText(3), stmt->ColumnText(4)});
    }
    return rows;
  }

  std::string orderStatus(int id) {
    auto rows = db_->query("SELECT status FROM orders WHERE id = " + std::to_string(id));
    return rows.empty() ? "<no row>" : rows[0][0];
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string auditDB_;
};

// Nobody reads standard output: every call still answers (the lines beyond the queue are dropped
// and reported, the store keeps them all), and SIGTERM ends the process with status 0.
TEST_F(AuditFaults, BlockedStdoutHoldsUpNeitherCallsNorShutdown) {
  std::string config = configure("");
  ServeProcess serve(VELMO_BIN, config, {.out = ServeProcess::Stdout::Blocked});
  ASSERT_TRUE(serve.ok()) << serve.error();
  McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  constexpr int kCalls = 1000;
  // Lines of ~20 KB: the 64 KiB pipe holds three, the queue (16 MiB) some 800 more.
  std::string pad(20000, 'p');
  for (int i = 0; i < kCalls; ++i) {
    auto r = session.call("search_notes", R"({"filters":[{"column":"body","op":"neq","value":")" + pad + R"("}]})");
    ASSERT_EQ(r.status, 200) << "call " << i << ": " << r.error << "\n" << serve.stderrText();
    ASSERT_FALSE(answer(r).isError) << r.body;
  }
  EXPECT_NE(serve.stderrText().find("WARN audit output queue is full, dropping lines output=stdout"), std::string::npos)
      << serve.stderrText();

  auto start = std::chrono::steady_clock::now();
  serve.signal(SIGTERM);
  auto status = serve.wait(20s);
  ASSERT_TRUE(status) << "velmo did not exit after SIGTERM with its standard output blocked";
  EXPECT_EQ(*status, 0) << serve.stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(serve.stderrText().find("WARN audit lines dropped output=stdout dropped="), std::string::npos)
      << serve.stderrText();
  auto rows = auditRows();
  EXPECT_EQ(rows.size(), size_t{kCalls});
  for (const auto& r : rows) EXPECT_EQ(r.verdict, "allowed");
}

// A shutdown that fails (a call outlives the grace period) ends through the fatal path, which
// must not wait on a standard output that nobody reads either.
TEST_F(AuditFaults, FatalPathDoesNotWaitOnBlockedStdout) {
  std::string config = configure("");
  ServeProcess serve(VELMO_BIN, config, {.out = ServeProcess::Stdout::Blocked});
  ASSERT_TRUE(serve.ok()) << serve.error();
  McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  std::string pad(20000, 'p');
  for (int i = 0; i < 10; ++i)  // more than the pipe holds
    ASSERT_FALSE(
        answer(session.call("search_notes", R"({"filters":[{"column":"body","op":"neq","value":")" + pad + R"("}]})"))
            .isError);

  PGconn* lock = PQconnectdb(db_->dsn().c_str());
  ASSERT_EQ(PQstatus(lock), CONNECTION_OK) << PQerrorMessage(lock);
  PQclear(PQexec(lock, "BEGIN"));
  PQclear(PQexec(lock, "SELECT id FROM orders WHERE id = 1 FOR UPDATE"));
  McpSession other(port_, "/mcp/shop");
  ASSERT_TRUE(other.ok()) << other.error();
  auto call = std::async(std::launch::async, [&] {
    return other.call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"shipped"}})");
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auditRows().size() < 11 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(auditRows().back().verdict, "pending") << "the update is not running";

  serve.signal(SIGTERM);
  auto status = serve.wait(30s);
  PQfinish(lock);
  call.wait();
  ASSERT_TRUE(status) << "velmo did not end:\n" << serve.stderrText();
  EXPECT_EQ(*status, 1) << serve.stderrText();
  EXPECT_NE(serve.stderrText().find("error: shutting down local-http transport: "), std::string::npos)
      << serve.stderrText();
}

// The audit disk takes no more bytes. RLIMIT_FSIZE 0, set on the running server with prlimit,
// makes every write(2) to a regular file fail with EFBIG (velmo ignores SIGXFSZ), so each SQLite
// journal or checkpoint write fails as on a full disk, and so does the log file; pipes and
// sockets are not affected. Failing open, calls go on and the failures are logged once per burst
// with their count; failing closed, calls are refused and the database is left alone.
class FullAuditDisk : public AuditFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(FullAuditDisk, FailingOpenGoesOnFailingClosedRefuses) {
  bool failClosed = GetParam();
  {
    std::string logFile = dir_.path() + "/audit.jsonl";
    std::string config = configure(std::string("  fail_closed: ") + (failClosed ? "true" : "false") +
                                   "\n  log_file: {path: " + logFile + "}\n");
    ServeProcess serve(VELMO_BIN, config);
    ASSERT_TRUE(serve.ok()) << serve.error();
    McpSession session(port_, "/mcp/shop");
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);
    size_t storedBefore = auditRows().size();
    ASSERT_EQ(storedBefore, 1u);

    rlimit none{0, RLIM_INFINITY};
    ASSERT_EQ(prlimit(serve.pid(), RLIMIT_FSIZE, &none, nullptr), 0) << std::strerror(errno);
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) {
      auto r =
          session.call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"s)" + std::to_string(i) + R"("}})");
      ASSERT_EQ(r.status, 200) << r.error;
      auto a = answer(r);
      if (failClosed) {
        EXPECT_TRUE(a.isError) << a.text;
        EXPECT_EQ(a.text, "call refused: the audit entry could not be stored, so nothing was run");
      } else {
        EXPECT_FALSE(a.isError) << a.text;
      }
    }
    auto read = answer(session.call("search_notes", "{}"));
    EXPECT_EQ(read.isError, failClosed) << read.text;
    EXPECT_EQ(orderStatus(1), failClosed ? "new" : "s19");
    EXPECT_EQ(auditRows().size(), storedBefore) << "nothing could be stored";
    std::string err = serve.stderrText();
    EXPECT_EQ(count(err, "ERROR audit store insert failed path=" + auditDB_), 1u) << err;
    EXPECT_EQ(count(err, "ERROR audit log_file write failed path=" + logFile), 1u) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;

    // Space again: the next call is stored, and the ends of the bursts are logged with counts.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(serve.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);
    // Failing open, a mutation fails twice (pending insert, then the completion as an insert)
    // and a read once; failing closed, each refused call fails once and its error entry again.
    std::string failed = failClosed ? "42" : "41";
    EXPECT_TRUE(serve.waitForStderr(
        "WARN audit store writing again after failures path=" + auditDB_ + " failed=" + failed + " total=" + failed,
        5s))
        << serve.stderrText();
    EXPECT_TRUE(serve.waitForStderr(
        "WARN audit log_file writing again after failures path=" + logFile + " failed=21 total=21", 5s))
        << serve.stderrText();
    auto rows = auditRows();
    ASSERT_EQ(rows.size(), storedBefore + 1);
    EXPECT_EQ(rows.back().tool, "search_notes");

    // Standard output had every entry all along, the refusals with their reason.
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.wait(20s), 0) << serve.stderrText();
    std::string out = serve.stdoutText();
    EXPECT_EQ(count(out, "\"tool\":\"update_orders_by_pk\""), size_t{kCalls});
    if (failClosed) {
      EXPECT_EQ(count(out, "\"message\":\"audit entry could not be stored: inserting audit entry: "),
                size_t{kCalls + 1})
          << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FailClosed, FullAuditDisk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A kill -9 while an update waits for a row lock in PostgreSQL: the update's entry is already in
// the store as pending before the database commits anything, and it survives the kill.
TEST_F(AuditFaults, KillDuringMutationLeavesPendingEntry) {
  std::string config = configure("");
  ServeProcess serve(VELMO_BIN, config);
  ASSERT_TRUE(serve.ok()) << serve.error();
  McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();

  PGconn* lock = PQconnectdb(db_->dsn().c_str());
  ASSERT_EQ(PQstatus(lock), CONNECTION_OK) << PQerrorMessage(lock);
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(lock, sql);
    auto st = PQresultStatus(r);
    PQclear(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec("SELECT id FROM orders WHERE id = 1 FOR UPDATE"));

  auto call = std::async(std::launch::async, [&] {
    return session.call("update_orders_by_pk", R"({"pk":{"id":1},"values":{"status":"shipped"}})");
  });
  std::vector<AuditRow> rows;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    rows = auditRows();
  }
  ASSERT_EQ(rows.size(), 1u) << "no pending entry while the update waits for its lock";
  EXPECT_EQ(rows[0].verdict, "pending");
  auto waiting = db_->query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
                            db_->name() + "'");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0][0], "1") << "the update is not waiting for the row lock";

  serve.signal(SIGKILL);
  ASSERT_EQ(serve.wait(10s), 128 + SIGKILL);
  EXPECT_NE(call.get().status, 200);
  ASSERT_TRUE(exec("ROLLBACK"));
  PQfinish(lock);

  rows = auditRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tool, "update_orders_by_pk");
  EXPECT_EQ(rows[0].verdict, "pending");
  EXPECT_EQ(nlohmann::json::parse(rows[0].params),
            nlohmann::json::parse(R"({"pk":{"id":1},"values":{"status":"shipped"}})"));
  EXPECT_EQ(orderStatus(1), "new");
}

// The log file of a running server: backups past max_age_days are pruned, a full file rotates
// with its content intact, and when the directory disappears the failed reopen is logged and
// writing resumes once it is back.
TEST_F(AuditFaults, LogFileRotationPruningAndFailedReopen) {
  std::string logs = dir_.path() + "/logs";
  fs::create_directory(logs);
  std::string old = logs + "/audit-2020-01-01T00-00-00.000.jsonl";
  std::string young = logs + "/audit-2020-01-02T00-00-00.000.jsonl";
  std::ofstream(old) << "old\n";
  std::ofstream(young) << "young\n";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 3));
  // Just under one megabyte already: the first line of the server rotates the file.
  std::string filler;
  while (filler.size() < 1024 * 1024 - 100) filler += "{\"filler\":true}\n";
  std::string current = logs + "/audit.jsonl";
  std::ofstream(current) << filler;

  std::string config =
      configure("  log_file: {path: " + current + ", max_size_mb: 1, max_backups: 5, max_age_days: 1}\n");
  ServeProcess serve(VELMO_BIN, config);
  ASSERT_TRUE(serve.ok()) << serve.error();
  EXPECT_FALSE(fs::exists(old)) << "a backup past max_age_days survived start-up";
  McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);

  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.path() != current) backups.push_back(e.path().string());
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0], young);
  EXPECT_EQ(readFile(backups[1]), filler);
  auto line = nlohmann::json::parse(readFile(current));
  EXPECT_EQ(line["tool"], "search_notes");

  fs::remove_all(logs);
  ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);
  ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);
  std::string err = serve.stderrText();
  EXPECT_EQ(count(err, "ERROR audit log_file write failed path=" + current), 1u) << err;
  EXPECT_NE(err.find("reopening audit log_file: open " + current + ": no such file or directory"), std::string::npos)
      << err;

  fs::create_directory(logs);
  ASSERT_FALSE(answer(session.call("search_notes", "{}")).isError);
  EXPECT_TRUE(serve.waitForStderr("WARN audit log_file writing again after failures path=" + current + " failed=2", 5s))
      << serve.stderrText();
  EXPECT_EQ(nlohmann::json::parse(readFile(current))["tool"], "search_notes");
  EXPECT_EQ(auditRows().size(), 4u) << "the store keeps every entry whatever happens to the log file";
}

}  // namespace
}  // namespace velmo
