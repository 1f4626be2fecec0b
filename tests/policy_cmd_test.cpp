// velmo policy against the built binary: show and apply, with the policy checked against a
// live PostgreSQL schema and stored in an SQLite or PostgreSQL admin store.
#include <gtest/gtest.h>

#include "admin_cli_util.h"
#include "common.h"
#include "config/policy.h"

namespace velmo {
namespace {

using testing::runProcess;

constexpr const char* kApplied =
    " \u2014 if velmo serve is already running against this store, send it SIGHUP to pick this up without a restart\n";

TEST(PolicyCommand, DispatchAndUsageErrors) {
  auto alone = runProcess({VELMO_BIN, "policy"});
  EXPECT_EQ(alone.exitStatus, 1);
  EXPECT_EQ(alone.err, std::string(cmd::policyUsage()) + "\n");
  EXPECT_TRUE(alone.err.starts_with(
      "velmo policy - manage connector policy (expose/mask/mutations/procedures) in the admin store\n\nUsage:\n"));

  std::string noConfig = "/nonexistent/config.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list"}, "unknown policy subcommand \"list\""},
      {{"show", "--config", noConfig}, "usage: velmo policy show <connector-id>"},
      // flags after the connector id count: the configuration named there is read
      {{"show", "sales", "--config", noConfig},
       "reading config file \"/nonexistent/config.yaml\": open /nonexistent/config.yaml: no such file or directory"},
      {{"apply", "--config", noConfig, "sales"}, "usage: velmo policy apply --file <policy.yaml> <connector-id>"},
      {{"apply", "--config", noConfig, "--file", "p.yaml"},
       "usage: velmo policy apply --file <policy.yaml> <connector-id>"},
      {{"apply", "--config", noConfig, "sales", "--file", "p.yaml"},
       "reading config file \"/nonexistent/config.yaml\": open /nonexistent/config.yaml: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELMO_BIN, "policy"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }

  auto bad = runProcess({VELMO_BIN, "policy", "apply", "--fil", "x"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("Usage of policy apply:"), std::string::npos) << bad.err;
}

class PolicyCLI : public AdminCLITest {
 protected:
  void SetUp() override {
    AdminCLITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VELMO_REQUIRE_POSTGRES(server);
    target_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(target_->ok()) << target_->error();
    ASSERT_EQ(target_->exec("CREATE TABLE customers (id integer PRIMARY KEY, email text, secret text);"
                            "CREATE TABLE orders (id integer PRIMARY KEY, customer_id integer REFERENCES customers(id),"
                            " note text, deleted_at timestamptz);"),
              "");
    config_ = writeConfig("config.yaml", target_->dsn());
  }

  std::string show() {
    auto r = run({"policy", "show"}, {"main"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }

  std::unique_ptr<testing::PgScratch> target_;
};
INSTANTIATE_TEST_SUITE_P(Dialects, PolicyCLI, ::testing::Values("sqlite", "postgres"), dialectName);

TEST_P(PolicyCLI, ShowWithoutAPolicy) {
  auto other = writeConfig("other.yaml", "postgres://velmo@127.0.0.1:1/none");
  auto r = raw({"policy", "show", "--config", other, "sales"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "connector \"sales\" has no policy set yet\n");
}

TEST_P(PolicyCLI, ApplyStoresTheDefaultedPolicyAndShowPrintsIt) {
  auto empty = dir_.write("empty.yaml", "");
  auto r = run({"policy", "apply"}, {"--file", empty, "main"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, std::string("policy applied for connector \"main\"") + kApplied);
  config::Policy defaulted;
  defaulted.ApplyDefaults();
  std::string shown = show();
  EXPECT_EQ(shown, config::EncodeYAML(defaulted));
  EXPECT_TRUE(shown.starts_with("default_max_rows: 100\nquery_timeout: 5s\n")) << shown;

  auto file = dir_.write("p.yaml",
                         "default_max_rows: 50\n"
                         "query_timeout: 2s\n"
                         "unknown_key: ignored\n"
                         "tables:\n"
                         "  orders:\n"
                         "    expose: true\n"
                         "    mask_columns: [note]\n"
                         "    mutations:\n"
                         "      delete:\n"
                         "        enabled: false\n"
                         "        mode: ${X}\n"
                         "      update: {enabled: true, allowed_columns: [customer_id]}\n"
                         "  customers: {expose: false}\n");
  r = run({"policy", "apply"}, {"--file", file, "main"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto s = store();
  ASSERT_TRUE(s);
  auto stored = s->ConnectorPolicy(Context::Background(), "main");
  ASSERT_TRUE(stored && stored->has_value());
  const config::Policy& p = **stored;
  EXPECT_EQ(p.DefaultMaxRows, 50);
  EXPECT_EQ(p.QueryTimeout, std::chrono::seconds(2));
  EXPECT_EQ(p.Tables.at("orders").Mutations.Delete.Mode, "${X}");  // no environment expansion
  EXPECT_EQ(p.Tables.at("orders").MaskColumns, std::vector<std::string>{"note"});
  EXPECT_FALSE(p.Tables.at("customers").Expose);
  EXPECT_EQ(show(), config::EncodeYAML(p));
}

TEST_P(PolicyCLI, FailedApplyStoresNothing) {
  auto good = dir_.write("good.yaml", "tables:\n  orders: {expose: true}\n");
  ASSERT_EQ(run({"policy", "apply"}, {"--file", good, "main"}).exitStatus, 0);
  std::string before = show();

  std::string missing = dir_.path() + "/missing.yaml";
  struct Case {
    std::string name, file, connector, err;
  } cases[] = {
      {"missing relation", dir_.write("ghost.yaml", "tables:\n  ghost: {expose: false}\n  orders: {expose: true}\n"),
       "main", "connector \"main\" policy.tables.ghost: table does not exist in the database"},
      {"missing column", dir_.write("col.yaml", "tables:\n  orders: {expose: true, mask_columns: [nope]}\n"), "main",
       "connector \"main\" policy.tables.orders.mask_columns: column \"nope\" does not exist on table \"orders\""},
      {"self-inconsistent", dir_.write("neg.yaml", "default_max_rows: -5\n"), "main",
       "policy.default_max_rows must be positive"},
      {"unknown connector", good, "sales", "unknown connector \"sales\""},
      {"unreadable", missing, "main",
       "reading policy file \"" + missing + "\": open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run({"policy", "apply"}, {"--file", c.file, c.connector});
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.name;
  }
  auto malformed = dir_.write("bad.yaml", "tables: [1\n");
  auto r = run({"policy", "apply"}, {"--file", malformed, "main"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.starts_with("error: parsing policy file \"" + malformed + "\": ")) << r.err;
  EXPECT_EQ(show(), before);
}

TEST_P(PolicyCLI, ConnectorsByDefaultIDAndUnreachableDatabases) {
  auto unnamed = dir_.write("unnamed.yaml", "connectors:\n  - database: {driver: postgres, dsn: \"" + target_->dsn() +
                                                "\"}\n" + storeSection_);
  auto empty = dir_.write("empty.yaml", "");
  auto r = raw({"policy", "apply", "--config", unnamed, "--file", empty, "default"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, std::string("policy applied for connector \"default\"") + kApplied);

  auto down = writeConfig("down.yaml", "postgres://velmo:velmo@127.0.0.1:1/none?sslmode=disable");
  r = raw({"policy", "apply", "--config", down, "--file", empty, "main"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.starts_with("error: connecting to connector \"main\": ")) << r.err;
}

}  // namespace
}  // namespace velmo
