// kill -9 in the middle of steady load: every call that was answered has its audit row in the
// store (the row is committed before the answer leaves), and at most the calls in flight have a
// row without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "sqlitedb/sqlitedb.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

// Eight clients, each with a session of its own, call one tool in a loop and add their successful
// answers to a shared counter until SIGKILL ends the server. The audit file is then opened
// directly, and its row count is compared with that counter. The whole sequence runs three times,
// with a new server each time.
TEST(KillTest, EveryAnsweredCallHasItsAuditRowAfterSIGKILL) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.loadFixture("tools/shop.sql"), "");
  testing::TempDir dir;
  int port = testing::freePort();
  std::string auditPath = dir.path() + "/audit.db";
  std::string config = dir.write(
      "config.yaml", "server: {port: " + std::to_string(port) + "}\nstore: {driver: sqlite, path: " + dir.path() +
                         "/admin.db}\nconnectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" + db.dsn() +
                         "\"}\naudit: {sqlite_path: " + auditPath + "}\n");
  std::string policy = dir.write("policy.yaml", "tables:\n  orders: {expose: true}\n");
  auto applied = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config, "--file", policy, "shop"});
  ASSERT_EQ(applied.exitStatus, 0) << applied.err;

  constexpr int kClients = 8;
  for (int round = 0; round < 3; ++round) {
    // The check below counts the whole table, so rows from an earlier round must not remain.
    std::remove(auditPath.c_str());
    testing::ServeProcess serve(VELMO_BIN, config, {.out = testing::ServeProcess::Stdout::Null});
    ASSERT_TRUE(serve.ok()) << serve.error();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        testing::McpSession session(port, "/mcp/shop");
        if (!session.ok()) return;
        while (!stop) {
          auto r = session.call("get_orders_by_pk", R"({"id":1})");
          // A tool failure also comes back with status 200, so the body has to show success before
          // the answer counts.
          if (r.status == 200 && r.body.find("\"isError\":false") != std::string::npos) ++answered;
          if (r.status == 0) return;  // the server is gone
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    serve.signal(SIGKILL);
    // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. An earlier
    // exit of the server's own would give another value.
    ASSERT_EQ(serve.wait(std::chrono::seconds(10)), 128 + SIGKILL);
    stop = true;
    // The counter is final only after the joins; an answer added later would spoil the comparison
    // with the rows.
    for (auto& t : clients) t.join();
    // With no answers the lower bound would be zero, and even an empty table would meet it.
    ASSERT_GT(answered.load(), 0) << "no call was answered before the kill";

    auto store = sqlitedb::Database::Open(auditPath, 5000);
    ASSERT_TRUE(store) << store.error().message();
    auto stmt = (*store)->Prepare("SELECT count(*) FROM audit_entries", Context::Background());
    ASSERT_TRUE(stmt) << stmt.error().message();
    ASSERT_TRUE(stmt->Step().value_or(false));
    int64_t rows = stmt->ColumnInt(0);
    EXPECT_GE(rows, answered.load()) << "round " << round;
    // A client has one call open at a time, so at most eight rows can lack a counted answer: 500
    // answers allow 500 to 508 rows.
    EXPECT_LE(rows, answered.load() + kClients) << "round " << round;
  }
}

}  // namespace
}  // namespace velmo
