// Role changes made with `velmo auth` while `velmo serve` runs take effect on the next call,
// without SIGHUP: binding a caller to a role that lacks the table stops it, granting the table
// lets it through, revoking the table stops it again. Run with an SQLite and a PostgreSQL admin
// store, each changed by separate command processes.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::ServeProcess;

class GrantsLiveTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    std::string store = "store: {driver: sqlite, path: " + dir_.path() + "/admin.db}\n";
    if (GetParam() == "postgres") {
      adminDB_ = std::make_unique<testing::PgScratch>(server);
      ASSERT_TRUE(adminDB_->ok()) << adminDB_->error();
      store = "store: {driver: postgres, dsn: \"" + adminDB_->dsn() + "\"}\n";
    }
    port_ = testing::freePort();
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) + "}\n" + store +
                                            "connectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                                            db_->dsn() + "\"}\nauth: {enabled: true}\n");
    auto policy = dir_.write("policy.yaml", "tables:\n  customers: {expose: true, mask_columns: [ssn]}\n");
    velmo({"policy", "apply", "--config", config_, "--file", policy, "shop"});
    velmo({"auth", "identity", "create", "--config", config_, "alice"});
    velmo({"auth", "identity", "create", "--config", config_, "bob"});
    auto key = velmo({"auth", "apikey", "create", "--config", config_, "alice"});
    auto at = key.find("velmo_");
    ASSERT_NE(at, std::string::npos) << key;
    token_ = key.substr(at, 70);
  }

  // Runs velmo with args as a separate process; the test fails when it does not exit 0.
  std::string velmo(std::vector<std::string> args) {
    args.insert(args.begin(), VELMO_BIN);
    auto r = testing::runProcess(args);
    EXPECT_EQ(r.exitStatus, 0) << args[1] << " " << args[2] << ": " << r.err;
    return r.out;
  }

  // Calls search_customers; "" when it returned rows, else the refusal text.
  std::string search(testing::McpSession& session) {
    auto r = session.call("search_customers", "{}");
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    auto msg = nlohmann::json::parse(r.body, nullptr, false);
    if (msg.is_discarded() || !msg.contains("result")) {
      ADD_FAILURE() << "not a tool result: " << r.body;
      return "?";
    }
    const auto& result = msg["result"];
    if (!result.value("isError", false)) return "";
    return result["content"][0]["text"].get<std::string>();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_, adminDB_;
  int port_ = 0;
  std::string config_, token_;
};

INSTANTIATE_TEST_SUITE_P(AdminStores, GrantsLiveTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(GrantsLiveTest, RoleChangesApplyToTheNextCallWithoutReload) {
  ServeProcess serve(VELMO_BIN, config_);
  ASSERT_TRUE(serve.ok()) << serve.error();
  // Two enabled identities without a role: both unrestricted, and the start-up log says so.
  EXPECT_NE(serve.stderrText().find("INFO identities without a role are unrestricted unbound=2 names=alice,bob"),
            std::string::npos)
      << serve.stderrText();
  testing::McpSession session(port_, "/mcp/shop", token_);
  ASSERT_TRUE(session.ok()) << session.error();

  const std::string refused = "table \"customers\" is not available";
  const std::string cfg = config_;
  struct Step {
    std::string name;
    std::vector<std::vector<std::string>> commands;
    std::string want;  // "" for rows
  } steps[] = {
      {"unbound", {}, ""},
      {"bound to a role without the table",
       {{"auth", "role", "create", "--config", cfg, "analyst"},
        {"auth", "identity", "bind", "--config", cfg, "alice", "analyst"}},
       refused},
      {"table granted",
       {{"auth", "role", "grant-table", "--config", cfg, "--connector", "shop", "--table", "customers", "analyst"}},
       ""},
      {"table revoked",
       {{"auth", "role", "revoke-table", "--config", cfg, "--connector", "shop", "--table", "customers", "analyst"}},
       refused},
      {"unbound again", {{"auth", "identity", "unbind", "--config", cfg, "alice"}}, ""},
  };
  for (const auto& step : steps) {
    for (const auto& c : step.commands) velmo(c);
    EXPECT_EQ(search(session), step.want) << step.name;
  }
  EXPECT_EQ(serve.stderrText().find("SIGHUP"), std::string::npos) << "no reload took place";

  // Each refusal is audited as blocked, naming the identity there and only there. The lines are
  // read once the server has stopped: they leave through a writer thread of their own.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(std::chrono::seconds(10)), 0);
  size_t blocked = 0;
  std::string out = serve.stdoutText();
  for (size_t at = out.find("\"verdict\":\"blocked\""); at != std::string::npos;
       at = out.find("\"verdict\":\"blocked\"", at + 1))
    ++blocked;
  EXPECT_EQ(blocked, 2u) << out;
  EXPECT_NE(out.find("identity \\\"alice\\\" is not authorized for table \\\"customers\\\""), std::string::npos) << out;
}

}  // namespace
}  // namespace velmo
