// Deadlines, cancellation and concurrent use against the scratch server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/mysql/mysql_test_support.h"
#include "driver/mysql/pool_impl.h"
#include "driver/mysql/session.h"

namespace velmo::driver::mysql {
namespace {

using namespace std::chrono_literals;
using query::Value;
using Rows = std::vector<std::vector<Cell>>;

class MySQLDeadlineTest : public MySQLFixture {
 protected:
  // Statements of this test's database still running on the server (the checking query
  // itself excluded).
  Rows running(const std::string& needle) {
    return rows(
        "SELECT info FROM information_schema.processlist WHERE db = ? AND command <> 'Sleep' AND "
        "info LIKE ? "
        "AND info NOT LIKE '%processlist%'",
        {Value(scratch_->Name()), Value("%" + needle + "%")});
  }

  // Expects no statement containing needle to run on the server. A killed statement may take a
  // moment to wind down; one that was only abandoned would still run seconds later.
  void expectNothingRunning(const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!running(needle).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running(needle), Rows{}) << "still running on the server";
  }

  // Waits until a statement containing needle runs on the server.
  void waitUntilRunning(const std::string& needle) {
    while (running(needle).empty()) std::this_thread::sleep_for(20ms);
  }

  // The call ended with the context's error, and well before the statement would have ended by
  // itself (each one here waits 30 s or more): a driver that waited it out fails the bound.
  void expectStopped(const Error& err, std::string_view wantMessage, ErrorKind wantKind,
                     std::chrono::steady_clock::time_point started) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("elapsed_ms", std::to_string(elapsed.count()));
    EXPECT_EQ(err.message(), wantMessage);
    EXPECT_EQ(err.kind(), wantKind);
    EXPECT_LT(elapsed, 10s) << "the statement was waited out, not stopped";
  }
};

TEST_F(MySQLDeadlineTest, AQueryPastItsDeadlineIsKilledOnTheServer) {
  auto started = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  auto rs = driver_->Execute(ctx, {.Table = "slow_view", .Columns = {"slept"}, .Limit = 1});
  ASSERT_FALSE(rs.has_value());
  expectStopped(rs.error(), "mysql: executing query: context deadline exceeded", ErrorKind::kDeadlineExceeded, started);
  // The view sleeps thirty seconds; had the statement only been abandoned it would still run.
  expectNothingRunning("SLEEP");
  // The pool hands out only healthy connections afterwards.
  for (int i = 0; i < 5; ++i) {
    auto again = driver_->Execute(Context::Background(), {.Table = "customers", .Columns = {"id"}, .Limit = 10});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->Rows.size(), 3u);
  }
}

TEST_F(MySQLDeadlineTest, ACancelledProcedureCallIsStoppedOnTheServer) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    waitUntilRunning("SLEEP");
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto rs = driver_->CallProcedure(ctx, {"slow_mark", {{"p_seconds", 30}}, {"p_seconds"}});
  canceller.join();
  ASSERT_FALSE(rs.has_value());
  expectStopped(rs.error(), "mysql: executing query: context canceled", ErrorKind::kCanceled, started);
  expectNothingRunning("SLEEP");
  // An interrupted SLEEP alone would let the procedure go on to leave its mark.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM call_marks"), (Rows{{int64_t{0}}}));
}

TEST_F(MySQLDeadlineTest, AMutationPastItsDeadlineTakesNoEffect) {
  // Another session holds the row, so the update waits for the lock until it is killed.
  auto holder = ScriptSession::Open(scratch_->DSN());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->ExecBatch(Context::Background(),
                                   "START TRANSACTION; SELECT * FROM customers WHERE id = 1 FOR UPDATE"));

  auto started = std::chrono::steady_clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  auto res = driver_->Mutate(ctx, {.Table = "customers",
                                   .Op = "update_by_pk",
                                   .Values = {{"name", Value("Changed")}},
                                   .Filters = {{"id", "eq", Value(1)}},
                                   .MaxAffectedRows = 1});
  ASSERT_FALSE(res.has_value());
  expectStopped(res.error(), "mysql: executing mutation: context deadline exceeded", ErrorKind::kDeadlineExceeded,
                started);
  expectNothingRunning("UPDATE `customers`");

  ASSERT_TRUE((*holder)->ExecBatch(Context::Background(), "ROLLBACK"));
  EXPECT_EQ(rows("SELECT name FROM customers WHERE id = 1"), (Rows{{std::string("Ann")}}));
}

TEST_F(MySQLDeadlineTest, AnExpiredContextRunsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto res = driver_->Mutate(ctx, {.Table = "customers", .Op = "create", .Values = {{"name", Value("Never")}}});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "mysql: executing mutation: context canceled");
  auto model = driver_->Introspect(ctx);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message(), "mysql: listing tables/views: context canceled");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM customers WHERE name = 'Never'"), (Rows{{int64_t{0}}}));
}

TEST_F(MySQLDeadlineTest, WaitingForAConnectionHonoursTheDeadline) {
  auto dsn = ParseDSN(scratch_->DSN());
  ASSERT_TRUE(dsn.has_value());
  Pool pool(*dsn, PoolOptions{.MaxOpen = 1});
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    auto held = pool.Use<bool>(Context::Background(), "holding", [&](Conn& conn) -> Result<bool> {
      holding = true;
      while (holding) std::this_thread::sleep_for(10ms);
      return conn.Ping().has_value();
    });
    EXPECT_TRUE(held.has_value());
  });
  while (!holding) std::this_thread::sleep_for(10ms);
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto waited = pool.Use<bool>(ctx, "mysql: executing query", [](Conn&) -> Result<bool> { return true; });
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "mysql: executing query: context deadline exceeded");
  EXPECT_EQ(waited.error().kind(), ErrorKind::kDeadlineExceeded);
  holding = false;
  holder.join();
  // The slot is free again.
  auto after =
      pool.Use<bool>(Context::Background(), "x", [](Conn& conn) -> Result<bool> { return conn.Ping().has_value(); });
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

TEST_F(MySQLDeadlineTest, AnIdleConnectionTheServerDroppedIsReplaced) {
  query::QueryPlan plan{.Table = "customers", .Columns = {"id"}, .Limit = 10};
  ASSERT_TRUE(driver_->Execute(Context::Background(), plan).has_value());
  // The server ends the pooled connection (a restart or wait_timeout would do the same).
  auto idle = rows("SELECT id FROM information_schema.processlist WHERE db = ? AND command = 'Sleep'",
                   {Value(scratch_->Name())});
  ASSERT_FALSE(idle.empty());
  for (const auto& row : idle) rows(fmt::format("KILL CONNECTION {}", std::get<int64_t>(row[0])));
  auto rs = driver_->Execute(Context::Background(), plan);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->Rows.size(), 3u);
  auto created = driver_->Mutate(Context::Background(),
                                 {.Table = "call_marks", .Op = "create", .Values = {{"note", Value("ok")}}});
  ASSERT_TRUE(created.has_value()) << created.error().message();
}

TEST_F(MySQLDeadlineTest, OneDriverServesConcurrentCalls) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int64_t id = 1 + (t + i) % 3;
        auto rs = driver_->Execute(
            Context::WithTimeout(Context::Background(), 30s),
            {.Table = "customers", .Columns = {"id"}, .Filters = {{"id", "eq", Value(id)}}, .Limit = 1});
        if (!rs || rs->Rows != Rows{{id}}) ++failures;
        auto created = driver_->Mutate(
            Context::Background(),
            {.Table = "call_marks", .Op = "create", .Values = {{"note", Value(fmt::format("t{}-{}", t, i))}}});
        if (!created || created->AffectedRows != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows("SELECT COUNT(DISTINCT note) FROM call_marks"), (Rows{{int64_t{kThreads * kCalls}}}));
}

}  // namespace
}  // namespace velmo::driver::mysql
