/*
 * Runs the sync against a scratch PostgreSQL database, a SQLite admin store in a temporary
 * directory and a fake control plane. Most tests set the desired state, run a pass and then
 * compare the returned result, the stored policy and the reports the control plane received. The
 * fixture keeps store and memory between the passes of one test, which is how repeated and changed
 * outcomes are told apart. The schema encoding is checked separately, without a database.
 */
#include "cloudagent/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloudagent/client.h"
#include "driver/driver.h"
#include "driver/postgres/postgres.h"
#include "support/fake_control_plane.h"
#include "support/pgscratch.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo::cloudagent {
namespace {

using testing::FakeControlPlane;

// The spacing matters: fingerprints are taken over this exact text.
constexpr const char* kExposeCustomers = R"({"tables": {"customers": {"expose": true, "mask_columns": ["email"]}}})";

// GoogleTest builds a new fixture for each test, so every test starts with an empty memory and a
// new store. SetUp must finish before pass is called, since it fills the configuration, the store
// and the enrolled state that the sync takes.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    driver::postgres::RegisterDriver(driver::DefaultRegistry());
    db_ = std::make_unique<testing::PgScratch>(server);
    // A fatal failure in SetUp keeps the test body from running, so the tests may rely on
    // everything prepared here.
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->exec("CREATE TABLE customers (id int PRIMARY KEY, email text, name text)"), "");
    // "down" points at a port where no database is expected, and its two-second connect timeout
    // keeps the failure well below the 30-second introspection limit.
    cfg_.Connectors = {{"shop", "", {"postgres", db_->dsn()}},
                       {"down", "", {"postgres", "host=127.0.0.1 port=1 dbname=none connect_timeout=2"}}};
    auto store = adminstore::New("sqlite", dir_.path() + "/admin.db", "");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto s = Enroll(ctx_, cp_.url(), FakeControlPlane::kToken, dir_.path() + "/agent.json", "v9");
    ASSERT_TRUE(s) << s.error().message();
    state_ = *s;
  }
  // Replaces the whole desired state, so entries is the full list for this pass and not an
  // addition to the last one.
  SyncResult pass(const std::vector<std::string>& entries) {
    cp_.setDesiredState(FakeControlPlane::desiredState(entries));
    return SyncDesiredPolicies(ctx_, cfg_, *store_, state_, memory_);
  }
  // A read error fails the test but also comes back as nullopt, the same value as for a connector
  // without a stored policy.
  std::optional<config::Policy> stored(const std::string& id) {
    auto p = store_->ConnectorPolicy(ctx_, id);
    EXPECT_TRUE(p);
    return p ? *p : std::nullopt;
  }

  FakeControlPlane cp_;
  // Members are destroyed in reverse order, so store_ goes before dir_, the directory that holds
  // its database file.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  config::Config cfg_;
  std::unique_ptr<adminstore::Store> store_;
  State state_;
  SyncMemory memory_;
  Context ctx_ = Context::Background();
};

// Each case first applies a good policy, so that disabling shop is a real change and a stored
// policy is there to lose.
TEST_F(SyncTest, EveryRejectionDisablesTheConnectorAndIsReported) {
  std::string good = FakeControlPlane::policyEntry("shop", 1, kExposeCustomers);
  struct Case {
    std::string name;
    std::string entry;
    std::string error;  // prefix
    bool disabled;      // the store holds the disabled policy for shop afterwards
  };
  // The payload has no spaces, while the fingerprint is that of the spaced text: equal JSON,
  // different bytes, hence a mismatch.
  std::string respaced =
      FakeControlPlane::policyEntry("shop", 2, R"({"tables":{"customers":{"expose":true}}})",
                                    cloudapi::fingerprint(R"({"tables": {"customers": {"expose": true}}})"));
  // The fingerprint comparison is case-sensitive, and the computed digest is in lowercase.
  std::string upper = cloudapi::fingerprint(kExposeCustomers);
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  // The cases stop at different points: the connector lookup, the fingerprint, the decoding, and
  // the rules for tables and limits. Only the unknown connector leaves shop alone, because no
  // configured connector is matched.
  const Case cases[] = {
      {"unknown connector", FakeControlPlane::policyEntry("nowhere", 3, kExposeCustomers),
       "connector is not configured on this agent", false},
      {"respaced payload", respaced, "desired policy fingerprint does not match payload", true},
      {"capital fingerprint", FakeControlPlane::policyEntry("shop", 4, kExposeCustomers, upper),
       "desired policy fingerprint does not match payload", true},
      {"duration text timeout", FakeControlPlane::policyEntry("shop", 5, R"({"query_timeout": "5s"})"),
       "desired policy is invalid JSON: ", true},
      {"missing table", FakeControlPlane::policyEntry("shop", 6, R"({"tables": {"ghosts": {"expose": true}}})"),
       "connector \"shop\" policy.tables.ghosts: table does not exist in the database", true},
      {"negative row ceiling",
       FakeControlPlane::policyEntry("shop", 7, R"({"tables": {"customers": {"expose": true, "max_rows": -1}}})"),
       "policy.tables.customers.max_rows must not be negative", true},
  };
  for (const auto& c : cases) {
    (void)pass({good});
    // Without these two checks a case could pass although the good policy had never been stored.
    ASSERT_TRUE(stored("shop").has_value()) << c.name;
    ASSERT_FALSE(stored("shop")->Tables.empty()) << c.name;
    // Reports pile up over the cases, and the good pass adds one too, so the count is taken just
    // before the pass under test.
    size_t before = cp_.statuses().size();
    SyncResult r = pass({c.entry});
    ASSERT_TRUE(r.Err) << c.name << ": " << r.Err.error().message();
    ASSERT_EQ(r.Statuses.size(), 1u) << c.name;
    const auto& st = r.Statuses[0];
    EXPECT_EQ(st.Status, "rejected") << c.name;
    EXPECT_EQ(st.AppliedVersion, 0) << c.name;
    EXPECT_EQ(st.SchemaFingerprint, "") << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(st.Error.rfind(c.error, 0), 0u) << c.name << ": " << st.Error;
    EXPECT_EQ(r.Changed, c.disabled) << c.name;
    EXPECT_EQ(*stored("shop") == disabledPolicy(), c.disabled) << c.name;
    ASSERT_EQ(cp_.statuses().size(), before + 1) << c.name;
    EXPECT_EQ(cp_.statuses().back().value("error", ""), st.Error) << c.name;
  }
}

// The memory is empty here, so the disabled policy is written even for a connector that never had
// a policy.
TEST_F(SyncTest, AnUnreachableDatabaseRejectsAndDisables) {
  SyncResult r = pass({FakeControlPlane::policyEntry("down", 1, "{}")});
  ASSERT_EQ(r.Statuses.size(), 1u);
  EXPECT_EQ(r.Statuses[0].Status, "rejected");
  // The text comes from the driver, so only its presence is checked.
  EXPECT_FALSE(r.Statuses[0].Error.empty());
  EXPECT_EQ(*stored("down"), disabledPolicy());
}

TEST_F(SyncTest, AnAcceptedPolicyIsStoredWithDefaultsAndReported) {
  SyncResult r = pass({FakeControlPlane::policyEntry("shop", 9, kExposeCustomers)});
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_TRUE(r.Changed);
  ASSERT_EQ(r.Statuses.size(), 1u);
  auto sent = cp_.statuses().back();
  EXPECT_EQ(sent["status"], "applied");
  EXPECT_EQ(sent["applied_version"], 9);
  EXPECT_EQ(sent["desired_version"], 9);
  EXPECT_EQ(sent["policy_fingerprint"], cloudapi::fingerprint(kExposeCustomers));
  // The value depends on the live schema, so only the length is checked: 32 digest bytes, two hex
  // characters each.
  EXPECT_EQ(sent["schema_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_FALSE(sent.contains("error"));
  auto p = stored("shop");
  ASSERT_TRUE(p);
  // The payload sets neither the row limit nor the timeout; both come from the defaults filled in
  // before storing.
  EXPECT_EQ(p->DefaultMaxRows, 100);
  EXPECT_EQ(p->QueryTimeout, std::chrono::seconds(5));
  EXPECT_EQ(p->Tables.at("customers").MaskColumns, std::vector<std::string>{"email"});
}

// The steps share one store and one memory, so their order matters: each expectation depends on
// what the step before left behind.
TEST_F(SyncTest, OnlyARealChangeAsksForARebuild) {
  std::string entry = FakeControlPlane::policyEntry("shop", 1, kExposeCustomers);
  std::string bad = FakeControlPlane::policyEntry("shop", 2, kExposeCustomers, std::string(64, '0'));
  struct Step {
    std::string name;
    std::function<void()> before;
    std::string entry;
    bool changed;
  };
  // The added column changes the schema fingerprint and with it the remembered outcome. In the
  // last step the outcome still matches, and only the read of the store reveals the difference.
  const Step steps[] = {
      {"first pass", [] {}, entry, true},
      {"same policy, same schema", [] {}, entry, false},
      {"same again", [] {}, entry, false},
      {"schema changed", [&] { ASSERT_EQ(db_->exec("ALTER TABLE customers ADD COLUMN vip bool"), ""); }, entry, true},
      {"disabled", [] {}, bad, true},
      {"disabled again", [] {}, bad, false},
      {"back to the policy", [] {}, entry, true},
      {"store changed behind the agent's back",
       [&] { ASSERT_TRUE(store_->SetConnectorPolicy(ctx_, "shop", disabledPolicy())); }, entry, true},
  };
  for (const auto& s : steps) {
    s.before();
    SyncResult r = pass({s.entry});
    ASSERT_TRUE(r.Err) << s.name;
    EXPECT_EQ(r.Changed, s.changed) << s.name;
  }
  // Every pass still reports its outcome.
  EXPECT_EQ(cp_.statuses().size(), std::size(steps));
}

// The first policy is stored before its report fails. The pass then ends, so "down" is not even
// disabled.
TEST_F(SyncTest, AFailedAppliedReportEndsThePass) {
  cp_.failPath("/policy-status", 500, "down for maintenance");
  SyncResult r = pass(
      {FakeControlPlane::policyEntry("shop", 1, kExposeCustomers), FakeControlPlane::policyEntry("down", 1, "{}")});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "posting to " + cp_.url() +
                                         "/agent/v1/agents/agent-7/policy-status: 500 Internal Server Error: down for "
                                         "maintenance");
  // Changed holds despite the error, because the connectors served must still pick up the policy
  // that was stored.
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Statuses.size(), 1u);
  EXPECT_TRUE(stored("shop").has_value());
  EXPECT_FALSE(stored("down").has_value());
}

// The unknown connector's report stalls until the cancel, and its failure is ignored. The pass
// then reaches shop with a cancelled context, where disable returns early and the stored policy
// survives.
TEST_F(SyncTest, AStopDuringAPassDisablesNothing) {
  std::string good = FakeControlPlane::policyEntry("shop", 1, kExposeCustomers);
  ASSERT_TRUE(pass({good}).Err);
  // The report of the first entry hangs until the run's context is cancelled.
  cp_.setDesiredState(FakeControlPlane::desiredState({FakeControlPlane::policyEntry("nowhere", 1, "{}"), good}));
  cp_.stallPath("/policy-status", std::chrono::seconds(30));
  Context run = Context::WithCancel(ctx_);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.Cancel();
  });
  SyncResult r = SyncDesiredPolicies(run, cfg_, *store_, state_, memory_);
  // The thread uses run by reference, so it must be joined before run goes out of scope.
  stopper.join();
  cp_.stallPath("/policy-status", std::chrono::milliseconds(0));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "desired policy sync interrupted: context canceled");
  EXPECT_FALSE(r.Changed);
  EXPECT_FALSE(stored("shop")->Tables.empty());
}

// The pass returns before looking at any entry, so shop gets no policy at all, not even the
// disabled one.
TEST_F(SyncTest, AFetchFailureChangesNothing) {
  cp_.failPath("/desired-state", 503, "busy");
  SyncResult r = pass({FakeControlPlane::policyEntry("shop", 1, kExposeCustomers)});
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(r.Statuses.empty());
  EXPECT_FALSE(stored("shop").has_value());
}

TEST(SchemaFingerprint, EncodesTheModelFieldByField) {
  schema::SchemaModel m;
  EXPECT_EQ(encodeSchemaModel(m), R"({"Tables":null,"Procedures":null})");
  schema::Table t{"a<b",
                  "c",
                  schema::RelationKind::kView,
                  {{"id", "", schema::LogicalType::kInteger, true, 8}},
                  {"id"},
                  {{{"id"}, "x", {"y"}}}};
  m.Tables.push_back(t);
  m.Procedures.push_back({"p", "", {{"n", schema::LogicalType::kText, false}}});
  EXPECT_EQ(encodeSchemaModel(m),
            R"({"Tables":[{"Name":"a\u003cb","Comment":"c","Kind":"view","Columns":[{"Name":"id","Comment":"",)"
            R"("Type":"integer","Nullable":true,"MaxLength":8}],"PrimaryKey":["id"],"ForeignKeys":[{"Columns":["id"],)"
            R"("RefTable":"x","RefColumns":["y"]}]}],"Procedures":[{"Name":"p","Comment":"","Params":[{"Name":"n",)"
            R"("Type":"text","Nullable":false}]}]})");
  EXPECT_EQ(schemaFingerprint(m), cloudapi::fingerprint(encodeSchemaModel(m)));
}

}  // namespace
}  // namespace velmo::cloudagent
