// velmo auth seed, velmo auth init --from and serve's seed and first-boot checks, against the
// built binary, a real PostgreSQL shop and an SQLite admin store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "adminstore/adminstore.h"
#include "authn/authn.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::runProcess;
using testing::ServeProcess;

// The prefix is followed by 64 characters, 63 zeros and a 7, the same length as the unknown token
// used further down. The tests hand it over through the environment, so the seed file itself holds
// just the variable's name.
const std::string kToken = "velmo_" + std::string(63, '0') + "7";

// The seed used by most cases: the shop's policy, a support role that may read customers only,
// alice with that role and a token from the environment, and ghost whose token variable is unset.
const std::string kSeed = R"(# a comment, and a key this format does not know
format_version: 1
policies:
  shop:
    tables:
      customers: {expose: true, mask_columns: [ssn]}
      orders: {expose: true}
roles:
  support:
    description: front desk
    connectors:
      shop:
        allowed_tables: [customers]
identities:
  alice:
    kind: api_key
    role: support
    api_key_token: ${VELMO_TEST_SEED_TOKEN}
  ghost:
    api_key_token: "${VELMO_TEST_SEED_UNSET}"
)";

// The common part of what a full seed prints: policies first, then roles, then identities. Tests
// append the closing line of their own command. Ghost is reported as seeded although its token
// variable is unset, because the identity is created without a key.
const std::string kSeedOutput =
    "policy applied for connector \"shop\"\nrole \"support\" seeded\nidentity \"alice\" seeded\n"
    "identity \"ghost\" seeded\n";

// Gives a test its own temporary directory, scratch database, port, configuration and seed file.
// The tests drive the built binary as a child process and then look at its output, its exit status
// and the store file it left.
class SeedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    // The port has to be picked before writeConfig runs, since that writes port_ into the text.
    // The tests that open MCP sessions connect to the same value.
    port_ = testing::freePort();
    config_ = writeConfig(db_->dsn());
    seed_ = dir_.write("seed.yaml", kSeed);
  }

  // Both SQLite files go under data/ in the temporary directory. That lets a test prove that no
  // store was opened by checking that data/ or its files do not exist.
  std::string writeConfig(const std::string& dsn) {
    return dir_.write("config.yaml", "server: {port: " + std::to_string(port_) + "}\nstore: {driver: sqlite, path: " +
                                         dir_.path() + "/data/admin.db}\naudit: {sqlite_path: " + dir_.path() +
                                         "/data/audit.db}\nconnectors:\n  - id: shop\n    database: {driver: "
                                         "postgres, dsn: \"" +
                                         dsn + "\"}\nauth: {enabled: true}\n");
  }

  // Runs the binary with alice's token variable set. VELMO_TEST_SEED_UNSET is left out on purpose,
  // as ghost's case depends on it. The working directory is also the one that holds config.yaml,
  // and it is where the tests expect .velmo-init-token.
  testing::ProcessResult velmo(std::vector<std::string> args) {
    args.insert(args.begin(), VELMO_BIN);
    return runProcess(args, {{"VELMO_TEST_SEED_TOKEN", kToken}}, dir_.path());
  }

  // Opens from the test process the same SQLite file that the binary uses. A failure is recorded
  // and gives a null pointer, so callers assert on the result before using it.
  std::unique_ptr<adminstore::Store> store() {
    auto s = adminstore::New("sqlite", dir_.path() + "/data/admin.db", "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Declared first and so destroyed last, after the scratch database.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_, seed_;
};

// The configuration path does not exist, yet the expected messages are about the arguments. This
// pins the order: the command line is checked before the configuration is read. The cases are a
// missing --file, an empty one, and two flags that contradict each other.
TEST_F(SeedCommandTest, UsageErrorsComeBeforeTheStore) {
  std::string none = dir_.path() + "/none/config.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"auth", "seed", "--config", none}, "usage: velmo auth seed --file <path> [--force] [--if-empty]"},
      {{"auth", "seed", "--config", none, "--file="}, "usage: velmo auth seed --file <path> [--force] [--if-empty]"},
      {{"auth", "seed", "--config", none, "--file", seed_, "--force", "--if-empty"},
       "--force and --if-empty are mutually exclusive"},
  };
  for (const auto& c : cases) {
    auto r = velmo(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data"));
}

// The four runs share one store and their order matters. The first fills it, and the other three
// show what a filled store does to a plain run, to --if-empty and to --force.
TEST_F(SeedCommandTest, EmptyStoreThenRefuseSkipOrForce) {
  auto r = velmo({"auth", "seed", "--config", config_, "--file", seed_});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, kSeedOutput + "seed complete\n");

  auto s = store();
  ASSERT_TRUE(s);
  Context ctx = Context::Background();
  auto keys = s->ListAPIKeys(ctx);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u) << "ghost's unset token variable must give no key";
  EXPECT_EQ((*keys)[0].Identity, "alice");
  // The store keeps a hash, so the test hashes the token again to compare. A match also shows that
  // the ${...} reference was replaced by the variable's value before hashing.
  EXPECT_EQ((*keys)[0].Hash, authn::hashToken(kToken));
  EXPECT_EQ((*keys)[0].Label, "seeded");

  r = velmo({"auth", "seed", "--config", config_, "--file", seed_});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "error: admin store already has data \u2014 refusing to seed (pass --force to seed anyway, or --if-empty "
            "to skip silently instead of erroring; existing rows are upserted/added, never deleted)\n");
  EXPECT_EQ(r.out, "");

  // The same situation that was an error in the run before is a success here, and the message
  // moves from stderr to stdout.
  r = velmo({"auth", "seed", "--if-empty", "--config", config_, "--file", seed_});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "admin store already has data \u2014 skipping seed (--if-empty)\n");

  // --force passes the check for existing data but does not make role creation repeatable. The
  // policy is applied a second time, then creating "support" fails because the first run made it,
  // so the run exits with 1 after one line of output.
  r = velmo({"auth", "seed", "--force", "--config", config_, "--file", seed_});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "policy applied for connector \"shop\"\n");
  EXPECT_TRUE(
      r.err.starts_with("the seed stopped part way; these stay in the admin store: policy for connector "
                        "\"shop\" (a second run needs --force"))
      << r.err;
  // Just the start of the last error line is pinned; the reason that follows it is left open.
  EXPECT_NE(r.err.find("\nerror: creating role \"support\": "), std::string::npos) << r.err;
}

// The policy exposes customers, while the role also asks for orders. The run therefore gets
// through the policy, creates the role, fails on its grant, and does not reach bob.
TEST_F(SeedCommandTest, FailingHalfwayKeepsWhatWasWrittenAndSaysSo) {
  auto bad = dir_.write("bad.yaml",
                        "policies:\n  shop: {tables: {customers: {expose: true}}}\nroles:\n  reader:\n    connectors:\n"
                        "      shop: {allowed_tables: [customers, orders]}\nidentities:\n  bob: {role: reader}\n");
  auto r = velmo({"auth", "seed", "--config", config_, "--file", bad});
  EXPECT_EQ(r.exitStatus, 1);
  // Stdout has no line for the role since its seeding did not finish, but stderr lists it as kept
  // because its row was already written. The two streams differ here by design of the test.
  EXPECT_EQ(r.out, "policy applied for connector \"shop\"\n");
  EXPECT_EQ(r.err,
            "the seed stopped part way; these stay in the admin store: policy for connector \"shop\", role \"reader\" "
            "(a second run needs --force and fails on roles and identities that exist: delete them with 'velmo auth "
            "role delete' / 'velmo auth identity delete' first)\n"
            "error: table \"orders\" is not exposed in connector \"shop\"'s policy\n");
  auto s = store();
  ASSERT_TRUE(s);
  Context ctx = Context::Background();
  auto policy = s->ConnectorPolicy(ctx, "shop");
  ASSERT_TRUE(policy);
  // Two levels are checked: the result says that the query worked, and the optional inside it says
  // that a policy is stored.
  EXPECT_TRUE(policy->has_value());
  auto ip = s->ConnectorIdentityPolicies(ctx, "shop");
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->empty()) << "bob was never created";
  // The role's row outlives the failed grant, which is why the message tells the user to delete it
  // before a second run.
  EXPECT_TRUE(s->GetRole(ctx, "reader"));
}

TEST_F(SeedCommandTest, BadFilesAndUnknownConnectors) {
  // The connector cannot be reached: these must fail before any database is contacted.
  config_ = writeConfig("postgres://velmo@127.0.0.1:1/none?sslmode=disable");
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"unknown.yaml", "policies:\n  warehouse: {}\n",
       "error: seed policy references unknown connector \"warehouse\"\n"},
      {"broken.yaml", "roles:\n  a: {}\n  b: [\n",
       "error: parsing seed file \"" + dir_.path() + "/broken.yaml\": line "},
      {"kinds.yaml", "identities:\n  a:\n    role: {x: 1}\n",
       "error: parsing seed file \"" + dir_.path() + "/kinds.yaml\": line 3"},
  };
  for (const auto& c : cases) {
    auto r = velmo({"auth", "seed", "--config", config_, "--file", dir_.write(c.name, c.text)});
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto r = velmo({"auth", "seed", "--config", config_, "--file", dir_.path() + "/absent.yaml"});
  EXPECT_EQ(r.err, "error: reading seed file \"" + dir_.path() + "/absent.yaml\": open " + dir_.path() +
                       "/absent.yaml: no such file or directory\n");
}

// Follows the seeded data through to its use: the token opens a session, the policy masks a
// column, and the role's grant decides which tables answer.
TEST_F(SeedCommandTest, SeededTokenAuthenticatesWithItsRolesGrants) {
  auto r = velmo({"auth", "seed", "--config", config_, "--file", seed_});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Serve is given neither the seed file nor --seed, so what it knows of alice comes from the
  // admin store that the seed command filled.
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();

  testing::McpSession alice(port_, "/mcp/shop", kToken);
  ASSERT_TRUE(alice.ok()) << alice.error();
  auto customers = nlohmann::json::parse(alice.call("search_customers", "{}").body);
  // A missing isError counts as success, hence the default of false.
  ASSERT_FALSE(customers["result"].value("isError", false)) << customers.dump();
  // The policy lists ssn under mask_columns, so a raw number in the text would mean that the mask
  // was not applied.
  EXPECT_EQ(customers["result"]["content"][0]["text"].get<std::string>().find("111-11-1111"), std::string::npos);
  auto orders = nlohmann::json::parse(alice.call("search_orders", "{}").body);
  // The shop's policy exposes orders, but the support role allows customers alone. The refusal
  // thus comes from the role, and it arrives as a tool error inside a result instead of a failed
  // session.
  EXPECT_TRUE(orders["result"].value("isError", false)) << orders.dump();
  EXPECT_EQ(orders["result"]["content"][0]["text"], "table \"orders\" is not available");

  // This token has the same prefix and length as alice's but was not seeded. It must fail with 401
  // when the session is opened, before a tool can be called.
  testing::McpSession stranger(port_, "/mcp/shop", "velmo_" + std::string(64, 'f'));
  EXPECT_FALSE(stranger.ok());
  EXPECT_NE(stranger.error().find("status 401"), std::string::npos) << stranger.error();
  // The server is stopped and waited for before its stdout is read, so the audit lines of the
  // calls above have been written by then.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(std::chrono::seconds(10)), 0);
  // Each call's audit line names alice.
  EXPECT_NE(serve.stdoutText().find("\"alice\""), std::string::npos);
}

// Three runs against one store: an import that works, a refusal because of the data it left, and a
// refusal because of a credential file.
TEST_F(SeedCommandTest, InitFromImportsIntoAnEmptyStoreOnly) {
  auto r = velmo({"auth", "init", "--config", config_, "--from", seed_});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, kSeedOutput + "imported from " + seed_ + "\n");
  // An import brings its own identities, so no initial credential file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/.velmo-init-token"));

  r = velmo({"auth", "init", "--config", config_, "--from", seed_});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: admin store already has data \u2014 refusing to init\n");

  // The store still holds data at this point, yet the expected error is about the file. The check
  // for the credential file must therefore come before the one for an empty store.
  dir_.write(".velmo-init-token", "velmo_x\n");
  r = velmo({"auth", "init", "--config", config_, "--from", seed_});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: an unclaimed initial credential file already exists at \"" + dir_.path() +
                       "/.velmo-init-token\" from a previous run \u2014 copy that token somewhere safe and delete the "
                       "file before running init again\n");
}

// Whether serve's start-up calls seed::checkFirstBootRefusal (after loading the configuration)
// and seed::seedAtBoot (for --seed, after opening the admin store). Until it does, the two tests
// below are skipped.
constexpr bool kServeWired = true;
constexpr const char* kNotWired =
    "velmo serve does not call seed::checkFirstBootRefusal and seed::seedAtBoot (--seed) yet";

TEST_F(SeedCommandTest, ServeSeedAppliesToAnEmptyStoreOnly) {
  if (!kServeWired) GTEST_SKIP() << kNotWired;
  ServeProcess::Options opts;
  // Serve reads the seed file itself here, so alice's variable has to be in its own environment.
  opts.env = {{"VELMO_TEST_SEED_TOKEN", kToken}};
  // The path is missing on purpose: serve must log that and start anyway. This run also has to
  // leave the store empty, since the first pass of the loop below expects to find it so.
  opts.extraArgs = {"--seed", dir_.path() + "/missing.yaml"};
  {
    // The block ends this server's lifetime before the next one starts on the same port and store.
    ServeProcess serve(VELMO_BIN, config_, opts);
    ASSERT_TRUE(serve.ok()) << serve.error();
    EXPECT_NE(serve.stderrText().find("INFO --seed file not found; skipping (this is normal for a real deployment "
                                      "\u2014 run 'velmo auth init' instead) file="),
              std::string::npos)
        << serve.stderrText();
  }
  opts.extraArgs = {"--seed", seed_};
  // The order of the two messages matters. The first pass finds an empty store and applies the
  // seed; the second starts with the same arguments, finds the rows of the first, and skips it.
  for (const std::string want :
       {"admin store was empty; applied --seed", "admin store already has data; --seed skipped"}) {
    ServeProcess serve(VELMO_BIN, config_, opts);
    ASSERT_TRUE(serve.ok()) << serve.error();
    EXPECT_NE(serve.stderrText().find("INFO " + want + " file=" + seed_), std::string::npos) << serve.stderrText();
    // Alice must get in on both passes. On the second this shows that skipping the seed leaves the
    // earlier key usable.
    testing::McpSession alice(port_, "/mcp/shop", kToken);
    ASSERT_TRUE(alice.ok()) << alice.error();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(std::chrono::seconds(10)), 0);
  }
}

// The credential file alone has to stop the start-up, although the configuration is valid and the
// database can be reached.
TEST_F(SeedCommandTest, ServeRefusesWhileTheCredentialFileExists) {
  if (!kServeWired) GTEST_SKIP() << kNotWired;
  std::string path = dir_.write(".velmo-init-token", kToken + "\n");
  ServeProcess::Options opts;
  opts.startTimeout = std::chrono::seconds(15);
  ServeProcess serve(VELMO_BIN, config_, opts);
  ASSERT_FALSE(serve.ok());
  // Tells a server that gave up by itself from one that merely ran into the start timeout.
  EXPECT_NE(serve.error().find("exited with status 1 before listening"), std::string::npos) << serve.error();
  EXPECT_NE(serve.error().find("error: initial credential file \"" + path +
                               "\" still exists from a previous 'velmo auth init' \u2014 copy the token somewhere safe "
                               "(a secrets manager, password manager, etc.) and delete this file before starting the "
                               "server\n"),
            std::string::npos)
      << serve.error();
  // Nothing was opened: neither store file exists.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/admin.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/data/audit.db"));
}

}  // namespace
}  // namespace velmo
