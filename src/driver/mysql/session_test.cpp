// Script batches on one dedicated connection.
#include "driver/mysql/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/mysql/mysql_test_support.h"

namespace velmo::driver::mysql {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<Cell>>;

TEST(ScriptSession, RefusesAMalformedDSNBeforeConnecting) {
  auto s = ScriptSession::Open("root:pw@tcp(db:3306");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "mysql: opening connection: invalid DSN: missing the slash before the database name");
}

TEST(ScriptSession, PingFailsUntilTheServerAnswers) {
  auto s = ScriptSession::Open("u:p@tcp(127.0.0.1:1)/");
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Ping(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("Error 2002 (HY000): ", 0), 0u) << st.error().message();
}

TEST_F(MySQLFixture, BatchesShareTheSessionAndStopAtTheFirstError) {
  auto s = ScriptSession::Open(scratch_->DSN());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Ping(Context::Background()));
  auto ctx = Context::Background();
  // Session state (a temporary table, a variable) carries from one batch to the next.
  ASSERT_TRUE((*s)->ExecBatch(ctx, "CREATE TEMPORARY TABLE scratch_notes (n INT); SET @base = 40;"));
  ASSERT_TRUE((*s)->ExecBatch(ctx,
                              "INSERT INTO scratch_notes VALUES (@base + 2);\n"
                              "INSERT INTO call_marks SELECT CONCAT('n=', n) FROM scratch_notes;"));
  EXPECT_EQ(rows("SELECT note FROM call_marks"), (Rows{{std::string("n=42")}}));

  // Compound statements with their own semicolons are one statement.
  ASSERT_TRUE((*s)->ExecBatch(ctx, "CREATE PROCEDURE two() BEGIN SELECT 1; SELECT 2; END; CALL two(); SELECT 3;"));

  auto st = (*s)->ExecBatch(ctx,
                            "INSERT INTO call_marks VALUES ('first'); INSERT INTO nope VALUES (1); "
                            "INSERT INTO call_marks VALUES ('third');");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), fmt::format("Error 1146 (42S02): Table '{}.nope' doesn't exist", scratch_->Name()));
  EXPECT_EQ(rows("SELECT note FROM call_marks WHERE note IN ('first', 'third')"), (Rows{{std::string("first")}}));
  // The session is still usable after a failing batch.
  ASSERT_TRUE((*s)->ExecBatch(ctx, "INSERT INTO scratch_notes VALUES (1)"));
}

TEST_F(MySQLFixture, ABatchPastItsDeadlineIsStopped) {
  auto s = ScriptSession::Open(scratch_->DSN());
  ASSERT_TRUE(s.has_value());
  auto started = std::chrono::steady_clock::now();
  auto st = (*s)->ExecBatch(Context::WithTimeout(Context::Background(), 500ms),
                            "CALL slow_mark(30); INSERT INTO call_marks VALUES ('after');");
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(st.error().kind(), ErrorKind::kDeadlineExceeded);
  // Stopped, not abandoned: the call came back long before the 30 s sleep would have ended, and
  // nothing of the batch still runs on the server (an abandoned one would sleep on, then leave
  // its marks).
  EXPECT_LT(elapsed, 10s);
  auto sleeping = [&] {
    return rows(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND command <> 'Sleep' "
        "AND info LIKE '%SLEEP%' AND info NOT LIKE '%processlist%'",
        {query::Value(scratch_->Name())});
  };
  // A killed statement may take a moment to wind down; an abandoned one sleeps on.
  for (int i = 0; i < 60 && sleeping() != Rows{{int64_t{0}}}; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleeping(), (Rows{{int64_t{0}}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM call_marks"), (Rows{{int64_t{0}}}));
  // The next batch runs on a new connection.
  ASSERT_TRUE((*s)->ExecBatch(Context::Background(), "INSERT INTO call_marks VALUES ('next')"));
  EXPECT_EQ(rows("SELECT note FROM call_marks"), (Rows{{std::string("next")}}));
}

}  // namespace
}  // namespace velmo::driver::mysql
