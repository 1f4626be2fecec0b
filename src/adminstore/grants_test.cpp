/*
 * Runs the store's grant, revoke, permission and identity policy calls against SQLite and
 * PostgreSQL, comparing exact error texts and the rows left in the tables. Each test starts from
 * the fixture's role "ops" and a sample policy on connector "main"; names such as "ghost" and
 * "other" stand for what was never created. Rows are read back with direct SQL, so a refused call
 * is also shown to have written nothing. The last test builds several roles and identities and
 * compares the assembled policies as a whole.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "adminstore/store_test_util.h"

namespace velmo::adminstore {
namespace {

// Success becomes the empty string, so one string comparison covers both outcomes and a failed
// assertion prints the store's message.
std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

class GrantTest : public StoreTest {
 protected:
  void SetUp() override {
    // Must come first: the calls below already use store_ and ctx_.
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // test the lines below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "ops", "", false)), "");
    ASSERT_EQ(errorOf(store_->SetConnectorPolicy(ctx_, "main", samplePolicy())), "");
  }
};

// Each test runs once per dialect, with the dialect as its parameter.
INSTANTIATE_TEST_SUITE_P(Dialects, GrantTest, ::testing::Values("sqlite", "postgres"), dialectName);

TEST_P(GrantTest, GrantsCheckRoleAndPolicyFirst) {
  struct Case {
    std::string name;
    // Holds the outcome, not the call: the store calls run while the array is being built, so all
    // of them are finished before the loop compares anything.
    Status st;
    std::string err;
  } cases[] = {
      {"missing role", store_->GrantTable(ctx_, "ghost", "main", "orders"), "role \"ghost\" does not exist"},
      {"no policy", store_->GrantTable(ctx_, "ops", "other", "orders"),
       "connector \"other\" has no policy set yet \u2014 run `velmo policy apply` first"},
      {"listed, not exposed", store_->GrantTable(ctx_, "ops", "main", "hidden"),
       "table \"hidden\" is not exposed in connector \"main\"'s policy"},
      {"not listed", store_->GrantTable(ctx_, "ops", "main", "ghost"),
       "table \"ghost\" is not exposed in connector \"main\"'s policy"},
      {"procedure not exposed", store_->GrantProcedure(ctx_, "ops", "main", "purge"),
       "procedure \"purge\" is not exposed in connector \"main\"'s policy"},
      {"procedure, missing role", store_->GrantProcedure(ctx_, "ghost", "main", "refresh"),
       "role \"ghost\" does not exist"},
      {"procedure, no policy", store_->GrantProcedure(ctx_, "ops", "other", "refresh"),
       "connector \"other\" has no policy set yet \u2014 run `velmo policy apply` first"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.st), c.err) << c.name;
  // None of the refused calls may leave a row behind.
  EXPECT_EQ(rows("SELECT count(*) FROM role_allowed_tables"), (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM role_allowed_procedures"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(GrantTest, GrantingTwiceKeepsOneRowAndRevokingIsQuiet) {
  // The second pass meets the rows of the first and must succeed without adding any.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "ops", "main", "orders")), "");
    ASSERT_EQ(errorOf(store_->GrantProcedure(ctx_, "ops", "main", "refresh")), "");
  }
  EXPECT_EQ(rows("SELECT role_name, connector_id, table_name FROM role_allowed_tables"),
            (std::vector<std::vector<std::string>>{{"ops", "main", "orders"}}));
  EXPECT_EQ(rows("SELECT procedure_name FROM role_allowed_procedures"),
            (std::vector<std::vector<std::string>>{{"refresh"}}));

  ASSERT_EQ(errorOf(store_->RevokeProcedure(ctx_, "ops", "main", "refresh")), "");
  // The row is already gone, so this delete matches nothing and must still report success.
  ASSERT_EQ(errorOf(store_->RevokeProcedure(ctx_, "ops", "main", "refresh")), "");
  // Role, connector and table are all unknown; revoking checks none of them.
  ASSERT_EQ(errorOf(store_->RevokeTable(ctx_, "ghost", "nowhere", "nothing")), "");
  EXPECT_EQ(rows("SELECT count(*) FROM role_allowed_procedures"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Each case passes the checks before the one it names, so the expected text shows which check
// answered. The "create before update" case asks for two disabled verbs and must name the first.
TEST_P(GrantTest, SetTablePermissionChecksInOrder) {
  auto verbs = [](bool c, bool u, bool d) { return config::TableVerbs{c, u, d}; };
  struct Case {
    std::string name, role, connector, table;
    // Kept as input here, since the store is called inside the loop and not while the array is
    // built.
    config::TableVerbs v;
    std::string err;
  } cases[] = {
      {"no policy", "ops", "other", "orders", verbs(true, false, false),
       "connector \"other\" has no policy set yet \u2014 run `velmo policy apply` first"},
      {"not in policy", "ops", "main", "ghost", verbs(false, false, false),
       "table \"ghost\" is not in connector \"main\"'s policy"},
      // expose is not looked at; delete is checked before the grant
      {"delete disabled", "ops", "main", "customers", verbs(false, false, true),
       "table \"customers\" does not have delete mutations enabled in connector \"main\"'s policy"},
      {"create before update", "ops", "main", "customers", verbs(true, true, false),
       "table \"customers\" does not have create mutations enabled in connector \"main\"'s policy"},
      {"not granted", "ops", "main", "orders", verbs(true, true, false),
       "role \"ops\" must be granted table \"orders\" on connector \"main\" before setting table permissions on it "
       "\u2014 run grant-table first"},
      {"missing role counts as not granted", "ghost", "main", "orders", verbs(false, false, false),
       "role \"ghost\" must be granted table \"orders\" on connector \"main\" before setting table permissions on it "
       "\u2014 run grant-table first"},
      {"hidden table with delete enabled, not granted", "ops", "main", "hidden", verbs(false, false, true),
       "role \"ops\" must be granted table \"hidden\" on connector \"main\" before setting table permissions on it "
       "\u2014 run grant-table first"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(store_->SetTablePermission(ctx_, c.role, c.connector, c.table, c.v)), c.err) << c.name;
  // Every case fails before the upsert, so the table stays empty.
  EXPECT_EQ(rows("SELECT count(*) FROM role_table_permissions"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(GrantTest, PermissionsAreSetWholeAndClearedByRevoke) {
  // The casts make both engines answer "1" or "0"; a plain PostgreSQL boolean would read "t" or
  // "f" and need other expected values.
  std::string q =
      "SELECT CAST(can_create AS INTEGER), CAST(can_update AS INTEGER), CAST(can_delete AS INTEGER) FROM "
      "role_table_permissions";
  ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "ops", "main", "orders")), "");
  ASSERT_EQ(errorOf(store_->SetTablePermission(ctx_, "ops", "main", "orders", {true, true, false})), "");
  EXPECT_EQ(rows(q), (std::vector<std::vector<std::string>>{{"1", "1", "0"}}));
  // Create was on and is now passed as false, so the expected 0, 1, 0 shows that flags are
  // replaced and not added to the old ones.
  ASSERT_EQ(errorOf(store_->SetTablePermission(ctx_, "ops", "main", "orders", {false, true, false})), "");
  EXPECT_EQ(rows(q), (std::vector<std::vector<std::string>>{{"0", "1", "0"}}));
  // All verbs off keeps the row with three zeros; only a revoke or deleting the role removes it.
  ASSERT_EQ(errorOf(store_->SetTablePermission(ctx_, "ops", "main", "orders", {false, false, false})), "");
  EXPECT_EQ(rows(q), (std::vector<std::vector<std::string>>{{"0", "0", "0"}}));

  ASSERT_EQ(errorOf(store_->RevokeTable(ctx_, "ops", "main", "orders")), "");
  // Tests for no row at all, which the zeros seen just before would not satisfy.
  EXPECT_EQ(rows(q).size(), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM role_allowed_tables"), (std::vector<std::vector<std::string>>{{"0"}}));

  // Deleting the role removes what is left of its grants.
  ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "ops", "main", "orders")), "");
  // Needs the new grant from the line above, as the revoke took away the earlier one.
  ASSERT_EQ(errorOf(store_->SetTablePermission(ctx_, "ops", "main", "orders", {true, false, false})), "");
  ASSERT_EQ(errorOf(store_->DeleteRole(ctx_, "ops")), "");
  EXPECT_EQ(rows(q).size(), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM role_allowed_tables"), (std::vector<std::vector<std::string>>{{"0"}}));
}

// Covers two identities sharing a role, a read-only role, a role without grants, and disabled
// identities with and without a role.
TEST_P(GrantTest, ConnectorIdentityPolicies) {
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "viewer", "", true)), "");
  // Has no grants and is not read-only, so carol's expected policy differs from a disabled
  // identity's only in that flag.
  ASSERT_EQ(errorOf(store_->CreateRole(ctx_, "empty", "", false)), "");
  ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "ops", "main", "orders")), "");
  // Granted without setting verbs, so customers must appear among the allowed tables but not in
  // the permissions.
  ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "ops", "main", "customers")), "");
  ASSERT_EQ(errorOf(store_->GrantProcedure(ctx_, "ops", "main", "refresh")), "");
  ASSERT_EQ(errorOf(store_->SetTablePermission(ctx_, "ops", "main", "orders", {true, false, false})), "");
  ASSERT_EQ(errorOf(store_->GrantTable(ctx_, "viewer", "main", "customers")), "");
  for (const char* name : {"alice", "anna", "bob", "carol", "dave", "erin"})
    ASSERT_EQ(errorOf(store_->CreateIdentity(ctx_, name, "api_key")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "alice", "ops")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "anna", "ops")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "bob", "viewer")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "carol", "empty")), "");
  ASSERT_EQ(errorOf(store_->BindRole(ctx_, "dave", "ops")), "");
  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "dave", false)), "");  // bound, disabled
  ASSERT_EQ(errorOf(store_->SetIdentityEnabled(ctx_, "erin", false)), "");  // unbound, disabled

  auto got = store_->ConnectorIdentityPolicies(ctx_, "main");
  ASSERT_TRUE(got) << got.error().message();
  // The store's queries set no order, so the lists are sorted before comparing; otherwise the
  // result would hang on the engine's row order.
  for (auto& [name, p] : *got) {
    std::sort(p.AllowedTables.begin(), p.AllowedTables.end());
    std::sort(p.AllowedProcedures.begin(), p.AllowedProcedures.end());
  }
  // The fields are allowed tables, allowed procedures, the read-only flag and the verbs per table.
  config::IdentityPolicy ops{{"customers", "orders"}, {"refresh"}, false, {{"orders", {true, false, false}}}};
  config::IdentityPolicy nothing{{}, {}, true, {}};
  std::map<std::string, config::IdentityPolicy> want = {
      {"alice", ops},    {"anna", ops},     {"bob", {{"customers"}, {}, true, {}}}, {"carol", {{}, {}, false, {}}},
      {"dave", nothing}, {"erin", nothing},
  };
  // Comparing whole maps also catches an identity that should not be there.
  EXPECT_EQ(*got, want);

  // Another connector: the bound identities are there with nothing granted.
  auto other = store_->ConnectorIdentityPolicies(ctx_, "elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("alice"), (config::IdentityPolicy{{}, {}, false, {}}));
  // Still read-only without any grant here, because the flag comes from the role and not from the
  // connector.
  EXPECT_EQ(other->at("bob"), (config::IdentityPolicy{{}, {}, true, {}}));
  EXPECT_EQ(other->at("erin"), nothing);
  // Four enabled identities with a role plus the two disabled ones, the same six as for "main".
  EXPECT_EQ(other->size(), 6u);
}

}  // namespace
}  // namespace velmo::adminstore
