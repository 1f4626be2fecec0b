// The identity policy change counter: what bumps it, what does not, and who sees it.
#include <gtest/gtest.h>

#include <functional>

#include "adminstore/store_test_util.h"

namespace velmo::adminstore {
namespace {

// Success maps to the empty text, so comparing the result with "" makes a failed assertion print
// the store's own message.
std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

class VersionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function; without this
    // check the body would go on to use a store_ that may not be set.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", samplePolicy())), "");
  }

  // Returns -1 after a failed read instead of stopping, since gtest's fatal assertions need a void
  // function. The streamed message is evaluated only when the check fails, so a good result is not
  // asked for its error.
  int64_t version(Store& s) {
    auto v = s.IdentityPolicyVersion(ctx_);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : -1;
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, VersionTest, ::testing::Values("sqlite", "postgres"), dialectName);

TEST_P(VersionTest, EveryIdentityPolicyChangeMovesTheCounterAndNothingElseDoes) {
  struct Step {
    std::string name;
    std::function<Status()> op;
    bool changes;
  };
  auto& s = *store_;
  auto& c = ctx_;
  // The steps share one store and lean on each other: "ops" and "alice" must exist before they are
  // bound, and "bind again" comes before the role is deleted so that the cascade has a binding to
  // remove.
  const Step steps[] = {
      {"create role", [&] { return s.CreateRole(c, "ops", "", false); }, true},
      {"create identity", [&] { return s.CreateIdentity(c, "alice", "api_key"); }, true},
      {"bind role", [&] { return s.BindRole(c, "alice", "ops"); }, true},
      {"grant table", [&] { return s.GrantTable(c, "ops", "main", "orders"); }, true},
      {"set permission",
       [&] {
         return s.SetTablePermission(c, "ops", "main", "orders", {true, false, false});
       },
       true},
      {"grant procedure", [&] { return s.GrantProcedure(c, "ops", "main", "refresh"); }, true},
      {"role read-only", [&] { return s.SetRoleReadOnly(c, "ops", true); }, true},
      {"revoke procedure", [&] { return s.RevokeProcedure(c, "ops", "main", "refresh"); }, true},
      {"revoke table", [&] { return s.RevokeTable(c, "ops", "main", "orders"); }, true},
      {"disable identity", [&] { return s.SetIdentityEnabled(c, "alice", false); }, true},
      {"unbind", [&] { return s.UnbindRole(c, "alice"); }, true},
      {"bind again", [&] { return s.BindRole(c, "alice", "ops"); }, true},
      {"delete role (cascade unbinds)", [&] { return s.DeleteRole(c, "ops"); }, true},
      {"create api key", [&] { return s.CreateAPIKey(c, "alice", "h1", ""); }, false},
      {"revoke api key", [&] { return s.RevokeAPIKey(c, "h1"); }, false},
      {"store a policy", [&] { return s.SetConnectorPolicy(c, "other", samplePolicy()); }, false},
      {"read identity policies",
       [&] {
         // The policies themselves are dropped; the step keeps only whether the read succeeded, to
         // fit the Status signature.
         auto p = s.ConnectorIdentityPolicies(c, "main");
         return p ? Status{} : Status(Fail(p.error()));
       },
       false},
      {"delete identity", [&] { return s.DeleteIdentity(c, "alice"); }, true},
  };
  for (const auto& step : steps) {
    int64_t before = version(s);
    // Stops at the first failed step because later ones build on it. The check below asks that the
    // counter differ, not by how much.
    ASSERT_EQ(errorOf(step.op()), "") << step.name;
    int64_t after = version(s);
    if (step.changes) {
      EXPECT_NE(after, before) << step.name;
    } else {
      EXPECT_EQ(after, before) << step.name;
    }
  }
}

TEST_P(VersionTest, ChangesThroughAnotherOpenStoreAreSeen) {
  int64_t start = version(*store_);
  auto other = reopen();
  ASSERT_TRUE(other);
  EXPECT_EQ(version(*other), start) << "opening again neither resets nor bumps the counter";
  ASSERT_EQ(errorOf(other->CreateRole(ctx_, "ops", "", false)), "");
  ASSERT_EQ(errorOf(other->CreateIdentity(ctx_, "alice", "api_key")), "");
  ASSERT_EQ(errorOf(other->BindRole(ctx_, "alice", "ops")), "");
  // Read through the first store after the second one wrote, so a number remembered in store_
  // since the start would show up here.
  int64_t bound = version(*store_);
  EXPECT_NE(bound, start);
  EXPECT_EQ(version(*other), bound);
  // A change made in SQL by hand, outside the store's operations, counts too.
  ASSERT_EQ(sql("INSERT INTO role_allowed_tables (role_name, connector_id, table_name) VALUES ('ops', 'main', 'x')"),
            "");
  EXPECT_NE(version(*store_), bound);
}

TEST_P(VersionTest, AnUnreadableCounterIsAnError) {
  struct Case {
    std::string name, sql, err;
  } cases[] = {
      {"row deleted", "DELETE FROM identity_policy_version",
       "reading identity policy version: the version row is missing"},
      {"table dropped", "DROP TABLE identity_policy_version", "reading identity policy version: "},
  };
  // Order matters: the first case empties the table, and the second needs it to be still there to
  // drop.
  for (const auto& c : cases) {
    ASSERT_EQ(sql(c.sql), "") << c.name;
    auto v = store_->IdentityPolicyVersion(ctx_);
    ASSERT_FALSE(v) << c.name;
    // Only the start is compared; the dropped-table case leaves the text after the colon open.
    EXPECT_TRUE(v.error().message().starts_with(c.err)) << c.name << ": " << v.error().message();
  }
}

}  // namespace
}  // namespace velmo::adminstore
