// The shared pool against the test server: how many sessions it keeps, what a closed pool says,
// and that parameters reach the server as sent.
#include "pgconn/pgconn.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pgscratch.h"
#include "support/testdb.h"

namespace velmo::pgconn {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A fatal assertion in SetUp keeps the test body from running, so the tests use db_ without
// checking it again.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
  }

  // The application_name added here is the tag that sessions() counts by. A setup that changes the
  // name takes the pool's sessions out of that count.
  std::shared_ptr<Pool> pool(int maxConns, size_t maxIdle, std::string setup = "") {
    return std::make_shared<Pool>(PoolOptions{.ConnInfo = db_->dsn() + " application_name=pgconn_test",
                                              .MaxConns = maxConns,
                                              .MaxIdle = maxIdle,
                                              .SessionSetup = std::move(setup)});
  }
  // Sessions of the pool open on the server.
  Rows sessions() const {
    return db_->query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = "
        "'pgconn_test'");
  }

  std::unique_ptr<testing::PgScratch> db_;
};

TEST_F(PoolTest, KeepsAtMostMaxIdleSessionsBetweenUses) {
  // With MaxIdle 1, the first lease given back finds no idle connection and is kept; the other two
  // find one already there and are closed, so three sessions become one.
  auto p = pool(3, 1);
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = p->Acquire(Context::Background());
      ASSERT_TRUE(lease) << lease.error().message();
      // Moving leaves the source lease with null pointers, so its destructor gives nothing back
      // and InUse() stays at 3 until the vector goes.
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(sessions(), (Rows{{"3"}}));
    EXPECT_EQ(p->InUse(), 3u);
  }
  EXPECT_EQ(sessions(), (Rows{{"1"}}));
  EXPECT_EQ(p->InUse(), 0u);
  p->Close();
  EXPECT_EQ(sessions(), (Rows{{"0"}}));
}

TEST_F(PoolTest, ClosedPoolRefusesToLend) {
  auto p = pool(1, 1);
  // Acquire tests the closed flag before it looks for an idle connection or opens one, so no
  // session is ever started here.
  p->Close();
  auto lease = p->Acquire(Context::Background());
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "connection pool is closed");
  EXPECT_EQ(lease.error().kind(), ErrorKind::kUnavailable);
}

TEST_F(PoolTest, SessionSetupRunsOnEveryNewSession) {
  auto p = pool(2, 2, "SET application_name = 'pgconn_setup'");
  // Both leases are held at once, so the second Acquire cannot reuse the first session and has to
  // open its own.
  auto first = p->Acquire(Context::Background());
  auto second = p->Acquire(Context::Background());
  ASSERT_TRUE(first && second);
  // Pointers, because a Lease can be moved but not copied into the list.
  for (Lease* lease : {&*first, &*second}) {
    auto r = (*lease)->ExecSimple(Context::Background(), "SHOW application_name");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_STREQ(PQgetvalue(r->get(), 0, 0), "pgconn_setup");
  }
}

TEST_F(PoolTest, ParametersAndNullsReachTheServer) {
  auto p = pool(1, 1);
  auto lease = p->Acquire(Context::Background());
  ASSERT_TRUE(lease) << lease.error().message();
  // Both the unprepared and the prepared path must give the same row: the quote arrives unescaped,
  // "41" is cast and becomes 42, and nullopt arrives as NULL.
  for (bool prepare : {false, true}) {
    auto r = (*lease)->Exec(Context::Background(), "SELECT $1::text, $2::int + 1, $3::text IS NULL",
                            Params{"it's", "41", std::nullopt}, prepare);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_STREQ(PQgetvalue(r->get(), 0, 0), "it's");
    EXPECT_STREQ(PQgetvalue(r->get(), 0, 1), "42");
    EXPECT_STREQ(PQgetvalue(r->get(), 0, 2), "t");
  }
  auto bad = (*lease)->Exec(Context::Background(), "SELECT * FROM missing", {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)");
  // A missing relation fails the statement but leaves the session alive, so the kind is not
  // kUnavailable.
  EXPECT_EQ(bad.error().kind(), ErrorKind::kNone);
}

}  // namespace
}  // namespace velmo::pgconn
