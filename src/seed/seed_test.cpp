// Seed files against a real PostgreSQL connector and an SQLite admin store: decoding, the order
// of application, what a run that stops part way leaves, tokens from the environment, the boot
// seeding decisions and the first-boot refusal.
#include "seed/seed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "authn/authn.h"
#include "base/log.h"
#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo::seed {
namespace {

// A fixed token of 70 characters, so that the tests can compute the hash they expect to find in
// the store.
const std::string kToken = "velmo_" + std::string(64, 'a');

// A shop database as connector "shop", and an empty SQLite admin store.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before every test while the default registry is shared by the whole process, so
    // the driver is registered only the first time.
    static std::once_flag once;
    std::call_once(once, [] { driver::postgres::RegisterDriver(driver::DefaultRegistry()); });
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    // loadFixture answers with an error text, and an empty one means success. Comparing with ""
    // prints that text when the fixture fails to load.
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    // The connector reaches the scratch database through its DSN, while the admin store is a file
    // in the temporary directory, so each test starts with an empty store.
    cfg_.Store = {"sqlite", dir_.path() + "/admin.db", ""};
    cfg_.Connectors.push_back({"shop", "", {"postgres", db_->dsn()}});
    auto s = adminstore::New("sqlite", cfg_.Store.Path, "");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  // Clears the output first, so a test sees only the progress lines of its latest run. The store
  // is not reset: a second call meets whatever the first one wrote, and several tests rely on
  // that.
  Status apply(const std::string& text, std::vector<std::string>* written = nullptr) {
    out_.str("");
    return applySeedFile(Context::Background(), cfg_, *store_, dir_.write("seed.yaml", text), out_, written);
  }

  // Members are destroyed in reverse order, so the store is released before the directory that
  // holds its file. Keep dir_ declared first.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  config::Config cfg_;
  std::unique_ptr<adminstore::Store> store_;
  std::ostringstream out_;
};

TEST_F(SeedTest, AppliesPoliciesThenRolesThenIdentities) {
  // The raw string is cut in two so that kToken can be spliced in where alice's token belongs.
  auto st = apply(R"(
policies:
  shop:
    tables:
      customers: {expose: true, mask_columns: [ssn]}
      orders:
        expose: true
        mutations: {update: {enabled: true, allowed_columns: [status]}}
    procedures:
      bump_status: {expose: true, params: [p_id, p_status]}
roles:
  support:
    description: front desk
    read_only: true
    reports: all
    connectors:
      shop:
        allowed_tables: [customers, orders]
        allowed_procedures: [bump_status]
        table_permissions:
          orders: {update: true}
identities:
  alice: {kind: api_key, role: support, api_key_token: )" +
                  kToken + R"(}
  robot: {kind: service}
)");
  ASSERT_TRUE(st) << st.error().message();
  // The order of these lines shows the order of application: policies, roles, identities, and
  // within the identities the map's key order, alice before robot.
  EXPECT_EQ(out_.str(),
            "policy applied for connector \"shop\"\nrole \"support\" seeded\nidentity \"alice\" seeded\n"
            "identity \"robot\" seeded\n");
  Context ctx = Context::Background();
  auto policy = store_->ConnectorPolicy(ctx, "shop");
  // Two layers are checked: the read itself succeeded, and it found a policy.
  ASSERT_TRUE(policy && *policy);
  // The seed names neither limit, so 100 rows and five seconds can only come from the defaults.
  // This shows that the completed policy is stored and not the text as written.
  EXPECT_EQ((*policy)->DefaultMaxRows, 100);
  EXPECT_EQ((*policy)->QueryTimeout, std::chrono::seconds(5));
  auto role = store_->GetRole(ctx, "support");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->Description, "front desk");
  EXPECT_TRUE(role->ReadOnly);
  EXPECT_EQ(role->Reports, adminstore::ReportsAccess::kAll);
  auto ip = store_->ConnectorIdentityPolicies(ctx, "shop");
  ASSERT_TRUE(ip);
  // The grants are read through the identity and not through the role, so these checks also prove
  // that alice was bound to support.
  const auto& alice = ip->at("alice");
  EXPECT_EQ(alice.AllowedTables, (std::vector<std::string>{"customers", "orders"}));
  EXPECT_EQ(alice.AllowedProcedures, std::vector<std::string>{"bump_status"});
  // The seed sets only update, so the flags on either side of it must stay false.
  EXPECT_EQ(alice.TablePermissions.at("orders"), (config::TableVerbs{false, true, false}));
  auto keys = store_->ListAPIKeys(ctx);
  ASSERT_TRUE(keys);
  // Two identities but one key, because robot has no token.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Hash, authn::hashToken(kToken));
  EXPECT_EQ((*keys)[0].Label, "seeded");
  auto owner = store_->APIKeyIdentity(ctx, authn::hashToken(kToken));
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(**owner, "alice");
  auto ids = store_->ListIdentities(ctx);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[1].Kind, "service");
  EXPECT_EQ((*ids)[1].Role, "");
}

// The policy keeps notes hidden while the role asks for customers and notes. The first grant
// succeeds and the second fails, at a point where the policy and the role are already stored and
// alice has not been reached.
TEST_F(SeedTest, StopsAtTheFirstErrorAndKeepsWhatWasWritten) {
  std::vector<std::string> written;
  auto st = apply(R"(
policies:
  shop: {tables: {customers: {expose: true}, notes: {expose: false}}}
roles:
  reader: {connectors: {shop: {allowed_tables: [customers, notes]}}}
identities:
  alice: {role: reader}
)",
                  &written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "table \"notes\" is not exposed in connector \"shop\"'s policy");
  // The role is missing here yet present in the written list below: its progress line is printed
  // after its last grant, its record is made before the first.
  EXPECT_EQ(out_.str(), "policy applied for connector \"shop\"\n");
  EXPECT_EQ(written, (std::vector<std::string>{"policy for connector \"shop\"", "role \"reader\""}));
  EXPECT_EQ(partialSeedNote(written), "policy for connector \"shop\", role \"reader\"");
  Context ctx = Context::Background();
  auto policy = store_->ConnectorPolicy(ctx, "shop");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->has_value());
  // The role outlives its failed grant, which is what makes the second run below fail.
  EXPECT_TRUE(store_->GetRole(ctx, "reader"));
  auto ids = store_->ListIdentities(ctx);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // A second run on the same store fails at the role that exists now.
  st = apply("roles:\n  reader: {}\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("creating role \"reader\": ")) << st.error().message();
}

TEST_F(SeedTest, PolicyErrorsNameTheConnector) {
  // Every connector is unreachable in this configuration: the first two cases must fail before
  // any database is contacted.
  cfg_.Connectors[0].Database.DSN = "postgres://velmo@127.0.0.1:1/none?sslmode=disable&connect_timeout=2";
  // The cases go one step further each time: -5 is caught by validation, warehouse by the
  // connector lookup, and only the empty policy for shop gets as far as opening a connection.
  struct Case {
    std::string seed;
    std::string err;
  } cases[] = {
      {"policies:\n  shop: {default_max_rows: -5}\n",
       "seed policy for connector \"shop\": policy.default_max_rows must be positive"},
      {"policies:\n  warehouse: {}\n", "seed policy references unknown connector \"warehouse\""},
      {"policies:\n  shop: {}\n", "connecting to connector \"shop\" for seed validation: "},
  };
  for (const auto& c : cases) {
    auto st = apply(c.seed);
    ASSERT_FALSE(st) << c.seed;
    // Only the start is compared, because the text after "for seed validation: " comes from the
    // failed connection.
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
  }
  // All three failures came before the first write, so the store must still count as empty.
  auto empty = store_->IsEmpty(Context::Background());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
}

// The policy is valid in itself and the connector is reachable, so only the comparison with the
// introspected schema can reject invoices.
TEST_F(SeedTest, PolicyMustMatchTheSchema) {
  auto st = apply("policies:\n  shop: {tables: {invoices: {expose: true}}}\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connector \"shop\" policy.tables.invoices: table does not exist in the database");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SeedTest, TokensComeFromTheEnvironment) {
  setenv("VELMO_SEED_TEST_TOKEN", kToken.c_str(), 1);
  // Removes a value that the test process may have inherited, which would otherwise give ghost a
  // key.
  unsetenv("VELMO_SEED_TEST_UNSET");
  // The quotes around the second reference matter: once it expands to nothing, they leave an empty
  // YAML string where a bare gap would be a null.
  auto st = apply(
      "identities:\n  ci: {api_key_token: ${VELMO_SEED_TEST_TOKEN}}\n  ghost: {api_key_token: "
      "\"${VELMO_SEED_TEST_UNSET}\"}\n");
  // Cleared before the first assertion, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("VELMO_SEED_TEST_TOKEN");
  ASSERT_TRUE(st) << st.error().message();
  Context ctx = Context::Background();
  auto keys = store_->ListAPIKeys(ctx);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);  // the unset reference gives no key at all
  EXPECT_EQ((*keys)[0].Identity, "ci");
  EXPECT_EQ((*keys)[0].Hash, authn::hashToken(kToken));
  auto ids = store_->ListIdentities(ctx);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(SeedTest, DecodingIsLenientButNamesTheFileAndLine) {
  // Unknown keys anywhere are ignored.
  auto st = apply("version: 3\nroles:\n  r: {colour: blue, connectors: {}}\nidentities:\n  i: {shoe_size: 9}\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out_.str(), "role \"r\" seeded\nidentity \"i\" seeded\n");

  // Must be the path that apply() writes to, because the expected messages quote it.
  std::string path = dir_.path() + "/seed.yaml";
  // The line numbers count from 1: the bad read_only value and the repeated key r both sit on the
  // third line. For the unclosed list only "line " is expected, so the test does not depend on
  // where the parser notices it.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"roles:\n  r:\n    read_only: [yes]\n", "line 3"},
      {"roles:\n  r:\n    reports: most\n", "roles.r.reports must be none, own or all (got \"most\")"},
      {"identities:\n  a: {kind: x}\n  b: [unclosed\n", "line "},
      {"roles:\n  r: {}\n  r: {}\n", "line 3"},
  };
  // Role r is already stored by the run above, but that cannot interfere: each of these texts
  // fails while being decoded, before the store is touched.
  for (const auto& c : cases) {
    st = apply(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().message().starts_with("parsing seed file \"" + path + "\": " + c.err))
        << st.error().message();
  }
  // Calls applySeedFile directly because apply() would create the file first.
  st = applySeedFile(Context::Background(), cfg_, *store_, dir_.path() + "/missing.yaml", out_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reading seed file \"" + dir_.path() + "/missing.yaml\": open " + dir_.path() +
                                      "/missing.yaml: no such file or directory");
}

// Log lines written while the object lives.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the object must stay in place while it is
  // installed. The mutex member already rules out copying.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  // Replaces the sink so that no later log line reaches a destroyed object.
  ~LogCapture() { log::SetSink({}); }
  // Returns a copy made under the lock, so the caller can search it while further lines arrive.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Three boots share one store. The missing file leaves it empty, so the second boot applies the
// seed, and the role written then makes the third one skip. The captured text accumulates, so each
// check looks for a message of its own.
TEST_F(SeedTest, SeedAtBootAppliesOnlyToAnEmptyStore) {
  Context ctx = Context::Background();
  LogCapture logs;
  std::string missing = dir_.path() + "/none.yaml";
  ASSERT_TRUE(seedAtBoot(ctx, cfg_, *store_, missing));
  EXPECT_NE(logs.text().find("INFO --seed file not found; skipping (this is normal for a real deployment \u2014 run "
                             "'velmo auth init' instead) file=" +
                             missing),
            std::string::npos)
      << logs.text();

  std::string seed = dir_.write("boot.yaml", "roles:\n  ops: {}\n");
  ASSERT_TRUE(seedAtBoot(ctx, cfg_, *store_, seed));
  EXPECT_NE(logs.text().find("INFO admin store was empty; applied --seed file=" + seed), std::string::npos);
  EXPECT_TRUE(store_->GetRole(ctx, "ops"));

  ASSERT_TRUE(seedAtBoot(ctx, cfg_, *store_, seed));  // would fail on the existing role if applied
  EXPECT_NE(logs.text().find("INFO admin store already has data; --seed skipped file=" + seed), std::string::npos);
}

TEST_F(SeedTest, SeedAtBootFailureSaysWhatStays) {
  LogCapture logs;
  // The seed grants a table but brings no policy for shop, so the run stops at the grant with the
  // role already created.
  std::string seed = dir_.write("boot.yaml", "roles:\n  ops: {connectors: {shop: {allowed_tables: [orders]}}}\n");
  auto st = seedAtBoot(Context::Background(), cfg_, *store_, seed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "applying --seed \"" + seed +
                "\": connector \"shop\" has no policy set yet \u2014 run `velmo policy apply` first");
  // The value contains quotes, which the log line escapes: role "ops" appears as written="role
  // \"ops\"".
  EXPECT_NE(logs.text().find("WARN --seed stopped part way; what it wrote stays in the admin store file=" + seed +
                             " written=\"role \\\"ops\\\"\""),
            std::string::npos)
      << logs.text();
}

// Needs neither a database nor a store, so it stands outside the fixture.
TEST(FirstBoot, RefusalWhileTheCredentialFileExists) {
  testing::TempDir dir;
  std::string config = dir.path() + "/config.yaml";
  EXPECT_EQ(initTokenPath(config), dir.path() + "/.velmo-init-token");
  EXPECT_EQ(initTokenPath("config.yaml"), ".velmo-init-token");
  // The configuration file itself is never created: only the directory part of its path is used.
  EXPECT_TRUE(checkFirstBootRefusal(config));
  dir.write(".velmo-init-token", "velmo_x\n");
  auto st = checkFirstBootRefusal(config);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "initial credential file \"" + dir.path() +
                                      "/.velmo-init-token\" still exists from a previous 'velmo auth init' \u2014 copy "
                                      "the token somewhere safe (a secrets manager, password manager, etc.) and "
                                      "delete this file before starting the server");
}

}  // namespace
}  // namespace velmo::seed
