// Connecting, the pool, deadlines and cancellation against the test server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/testdb.h"

namespace velmo::driver::postgres {
namespace {

using query::QueryPlan;
using Rows = std::vector<std::vector<std::string>>;

// Cancels a context and joins the thread working under it when the test ends, however it ends.
struct CancelAndJoin {
  Context ctx;
  std::thread& thread;
  ~CancelAndJoin() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
};

// A view that sleeps for a minute when read, one that names the serving session, a procedure
// that sleeps, and a table whose inserts sleep.
const char* const kSlowObjects = R"(
CREATE FUNCTION sleepy(s float8) RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(s); RETURN 1; END $$;
CREATE VIEW slow AS SELECT sleepy(60) AS id;
CREATE VIEW whoami AS SELECT pg_backend_pid() AS pid, current_setting('TimeZone') AS tz;
CREATE PROCEDURE nap(s float8) LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(s); END $$;
CREATE TABLE slow_inserts (id int PRIMARY KEY);
CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$;
CREATE TRIGGER slow_insert BEFORE INSERT ON slow_inserts FOR EACH ROW EXECUTE FUNCTION slow_insert();
)";

const QueryPlan kSlow{"slow", {"id"}, {}, {}, 1, 0, std::nullopt};
const QueryPlan kWhoami{"whoami", {"pid", "tz"}, {}, {}, 1, 0, std::nullopt};

template <typename T>
Status drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

Result<std::unique_ptr<Driver>> open(const std::string& dsn) {
  Registry registry;
  RegisterDriver(registry);
  return registry.New({"postgres", dsn});
}

class SlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->exec(kSlowObjects), "");
    // One connection, so that every call reuses the session of the one before.
    auto d = open(db_->dsn() + " application_name=velmo_pool_test pool_max_conns=1");
    ASSERT_TRUE(d) << d.error().message();
    drv_ = std::move(*d);
  }
  void TearDown() override {
    if (drv_) drv_->Close();
  }

  // Statements of the scratch database still running on the server, other than ours.
  Rows running() const {
    return db_->query(
        "SELECT query FROM pg_stat_activity WHERE datname = current_database() AND state <> 'idle' "
        "AND pid <> pg_backend_pid()");
  }
  int64_t sessionPid() {
    auto rs = drv_->Execute(Context::Background(), kWhoami);
    EXPECT_TRUE(rs) << rs.error().message();
    return rs && !rs->Rows.empty() ? std::get<int64_t>(rs->Rows[0][0]) : -1;
  }
  // Waits until a statement whose text holds fragment runs on the server.
  bool waitUntilRunning(const std::string& fragment) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& row : running())
        if (row[0].find(fragment) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "statement with " << fragment << " never started";
    return false;
  }

  std::unique_ptr<testing::PgScratch> db_;
  std::unique_ptr<Driver> drv_;
};

TEST_F(SlowTest, DeadlineCancelsTheStatementOnTheServer) {
  int64_t pid = sessionPid();
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto started = Context::Clock::now();
  auto rs = drv_->Execute(ctx, kSlow);
  auto elapsed = Context::Clock::now() - started;
  RecordProperty("elapsed_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().message(), "postgres: executing query: context deadline exceeded");
  EXPECT_EQ(rs.error().kind(), ErrorKind::kDeadlineExceeded);
  // Stopped, not waited out (the view sleeps a minute), and nothing of it still runs.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(running(), Rows{});
  // The same session serves the next call: it went back to the pool clean.
  EXPECT_EQ(sessionPid(), pid);
}

TEST_F(SlowTest, EveryOperationHonoursItsContext) {
  query::ProcedureCallPlan nap{"nap", {{"s", 60}}, {"s"}};
  query::MutationPlan insert{"slow_inserts", "create", {{"id", 1}}, {}, {"id"}};
  struct Case {
    std::string name;
    std::function<Status(const Context&)> run;
    std::string err;
  } cases[] = {
      {"execute", [&](const Context& c) { return drop(drv_->Execute(c, kSlow)); }, "postgres: executing query: "},
      {"call", [&](const Context& c) { return drop(drv_->CallProcedure(c, nap)); }, "postgres: calling procedure: "},
      {"mutate", [&](const Context& c) { return drop(drv_->Mutate(c, insert)); }, "postgres: executing mutation: "},
  };
  int64_t pid = sessionPid();
  for (const auto& c : cases) {
    // Cancelled from another thread while the statement runs.
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      waitUntilRunning("$1");
      ctx.Cancel();
    });
    CancelAndJoin cleanup{ctx, canceller};
    auto st = c.run(ctx);
    canceller.join();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err + "context canceled") << c.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::kCanceled) << c.name;
    EXPECT_EQ(running(), Rows{}) << c.name;

    // Past its deadline.
    auto timed = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
    st = c.run(timed);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err + "context deadline exceeded") << c.name;
    EXPECT_EQ(running(), Rows{}) << c.name;
    EXPECT_EQ(sessionPid(), pid) << c.name;
  }
  EXPECT_EQ(db_->query("SELECT count(*) FROM slow_inserts"), Rows{{"0"}});
}

TEST_F(SlowTest, WaitingForAConnectionHonoursTheDeadline) {
  auto busyCtx = Context::WithCancel(Context::Background());
  Status busy;
  std::thread holder([&] { busy = drop(drv_->Execute(busyCtx, kSlow)); });
  CancelAndJoin cleanup{busyCtx, holder};
  ASSERT_TRUE(waitUntilRunning("\"slow\""));
  EXPECT_EQ(drv_->ConnectionsInUse(), 1u);

  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto rs = drv_->Execute(ctx, kWhoami);
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().message(), "postgres: executing query: context deadline exceeded");

  auto cancelled = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  CancelAndJoin cleanupCanceller{cancelled, canceller};
  auto m = drv_->Mutate(cancelled, {"slow_inserts", "create", {{"id", 2}}});
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "postgres: starting mutation transaction: context canceled");

  busyCtx.Cancel();
  holder.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "postgres: executing query: context canceled");
  EXPECT_TRUE(drv_->Execute(Context::Background(), kWhoami));
  EXPECT_EQ(drv_->ConnectionsInUse(), 0u);  // waits that gave up never counted
}

TEST_F(SlowTest, SessionsAreSetUpForDecoding) {
  auto rs = drv_->Execute(Context::Background(), kWhoami);
  ASSERT_TRUE(rs) << rs.error().message();
  EXPECT_EQ(rs->Rows[0][1], Cell(std::string("UTC")));
}

TEST_F(SlowTest, SessionEndedByTheServerIsReplaced) {
  int64_t pid = sessionPid();
  ASSERT_EQ(db_->exec(fmt::format("SELECT pg_terminate_backend({})", pid)), "");
  for (int i = 0; i < 500 && !db_->query(fmt::format("SELECT 1 FROM pg_stat_activity WHERE pid = {}", pid)).empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int64_t next = sessionPid();
  EXPECT_NE(next, pid);
  EXPECT_GT(next, 0);
}

TEST_F(SlowTest, PoolNeverOpensMoreThanItsSize) {
  auto d = open(db_->dsn() + " application_name=velmo_pool_size pool_max_conns=2");
  ASSERT_TRUE(d) << d.error().message();
  auto& two = *d;
  ASSERT_EQ(db_->exec("CREATE VIEW brief AS SELECT sleepy(0.2) AS id"), "");
  QueryPlan shortNap{"brief", {"id"}, {}, {}, 1, 0, std::nullopt};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!two->Execute(Context::Background(), shortNap)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto open = db_->query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'velmo_pool_size'");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_GE(std::stoi(open[0][0]), 1);
  EXPECT_LE(std::stoi(open[0][0]), 2);
  two->Close();
  for (int i = 0; i < 500 && db_->query("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                        "'velmo_pool_size'") != Rows{{"0"}};
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(db_->query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'velmo_pool_size'"),
            Rows{{"0"}});
}

TEST(PostgresNew, FailuresAreImmediateAndWrapped) {
  struct Case {
    std::string dsn, prefix;
    ErrorKind kind;  // a server that cannot be reached is "unavailable"; a bad DSN is not
  } cases[] = {
      {"postgres://velmo:velmo@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=5",
       "postgres: connecting: ", ErrorKind::kUnavailable},
      {"host=/nonexistent/socket/dir dbname=x", "postgres: connecting: ", ErrorKind::kUnavailable},
      {"postgres://h/db?pool_max_conns=0",
       "postgres: creating connection pool: invalid pool_max_conns \"0\": must be a whole number from 1 to 10000",
       ErrorKind::kNone},
      {"postgres://h/db?nonsense=1",
       "postgres: creating connection pool: cannot parse connection string: ", ErrorKind::kNone},
  };
  for (const auto& c : cases) {
    auto d = open(c.dsn);
    ASSERT_FALSE(d) << c.dsn;
    EXPECT_TRUE(d.error().message().starts_with(c.prefix)) << d.error().message();
    EXPECT_EQ(d.error().kind(), c.kind) << c.dsn;
  }
}

TEST(PostgresNew, RegisteredUnderItsName) {
  VELMO_REQUIRE_POSTGRES(server);
  auto d = open(server);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Name(), "postgres");
  (*d)->Close();
  (*d)->Close();  // closing twice is harmless
}

}  // namespace
}  // namespace velmo::driver::postgres
