// Role, grant, binding and permission changes made in the admin store after a connector was set
// up apply to the next tool call, and a store that cannot tell the current rules refuses the
// call. The tools run against a scratch PostgreSQL database; the admin store is an SQLite file
// or a PostgreSQL database, changed through a second open store as another process would.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "adminstore/adminstore.h"
#include "driver/postgres/postgres.h"
#include "policy/live.h"
#include "runtime/identities.h"
#include "sqlitedb/sqlitedb.h"
#include "support/pgscratch.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

const char* kPolicy = R"(
default_max_rows: 10
query_timeout: 5s
tables:
  customers:
    expose: true
    mask_columns: [ssn]
  orders:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [status], returning: [id, status]}
procedures:
  bump_status: {expose: true, params: [p_id, p_status]}
)";

const std::string kUnavailable =
    "call refused: the access rules for this call could not be read from the admin store; try again later";

// The store as serve hands it to the tools, counting how often identity policies are read.
class CountingSource : public policy::IdentityPolicySource {
 public:
  explicit CountingSource(std::shared_ptr<policy::IdentityPolicySource> inner) : inner_(std::move(inner)) {}
  Result<int64_t> IdentityPolicyVersion(const Context& ctx) override { return inner_->IdentityPolicyVersion(ctx); }
  Result<std::map<std::string, config::IdentityPolicy>> ConnectorIdentityPolicies(const Context& ctx,
                                                                                  const std::string& id) override {
    ++loads;
    return inner_->ConnectorIdentityPolicies(ctx, id);
  }
  std::atomic<int> loads = 0;

 private:
  std::shared_ptr<policy::IdentityPolicySource> inner_;
};

class LiveGrantsTest : public testing::ToolHarness, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    driver::Registry registry;
    driver::postgres::RegisterDriver(registry);
    auto drv = registry.New({"postgres", db_->dsn()});
    ASSERT_TRUE(drv) << drv.error().message();
    open(std::move(*drv), kPolicy);
    if (HasFatalFailure()) return;

    if (GetParam() == "postgres") {
      adminDB_ = std::make_unique<testing::PgScratch>(server);
      ASSERT_TRUE(adminDB_->ok()) << adminDB_->error();
    }
    admin_ = openAdmin();
    ASSERT_TRUE(admin_);
    auto policy = config::DecodePolicyYAML(kPolicy);
    ASSERT_TRUE(policy);
    policy->ApplyDefaults();
    ASSERT_TRUE(admin_->SetConnectorPolicy(ctx_, "shop", *policy));
    ASSERT_TRUE(admin_->CreateIdentity(ctx_, "alice", "api_key"));

    // The connector as serve sets it up: counter, identity policies, engine, live engine.
    source_ = std::make_shared<CountingSource>(runtime::adminIdentityPolicies(*admin_));
    auto version = admin_->IdentityPolicyVersion(ctx_);
    ASSERT_TRUE(version) << version.error().message();
    auto identities = admin_->ConnectorIdentityPolicies(ctx_, "shop");
    ASSERT_TRUE(identities);
    auto engine = std::make_shared<policy::Engine>(*policy, *model_);
    engine->WithIdentities(*identities);
    auto live = std::make_shared<policy::LiveEngine>("shop", engine, *version, source_);
    defs_ = tools::GenerateForConnector("shop", model_, engine, driver_, logger_, live);
    view_ = tools::ToolView(defs_, engine, live);

    other_ = openAdmin();  // the administration commands' own connection
    ASSERT_TRUE(other_);
  }

  std::unique_ptr<adminstore::Store> openAdmin() {
    auto s = adminDB_ ? adminstore::New("postgres", "", adminDB_->dsn())
                      : adminstore::New("sqlite", dir_.path() + "/admin/velmo.db", "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Runs SQL on the admin database directly.
  void adminSQL(const std::string& text) {
    if (adminDB_) {
      ASSERT_EQ(adminDB_->exec(text), "");
      return;
    }
    auto db = sqlitedb::Database::Open(dir_.path() + "/admin/velmo.db", 5000);
    ASSERT_TRUE(db);
    auto st = (*db)->Exec(text);
    ASSERT_TRUE(st) << st.error().message();
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::PgScratch> db_, adminDB_;
  std::unique_ptr<adminstore::Store> admin_, other_;
  std::shared_ptr<CountingSource> source_;
  mcp::ToolViewFn view_;  // what tools/list shows each caller
};

INSTANTIATE_TEST_SUITE_P(AdminStores, LiveGrantsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(LiveGrantsTest, ChangesApplyToTheNextCall) {
  using Change = std::function<Status(adminstore::Store&)>;
  const Context ctx = ctx_;
  struct Step {
    std::string name;
    Change change;  // made through the other connection before the call; null for none
    std::string tool, args;
    std::string refusal;  // "" when the call must succeed
  };
  const std::string search = "search_customers", update = "update_orders_by_pk", proc = "call_bump_status";
  const std::string updateArgs = R"({"pk":{"id":1},"values":{"status":"shipped"}})";
  const std::string procArgs = R"({"p_id":2,"p_status":"held"})";
  const std::string noCustomers = "table \"customers\" is not available";
  const Step steps[] = {
      {"unbound identity is unrestricted", nullptr, search, "{}", ""},
      {"bound to a role without grants",
       [&](adminstore::Store& s) {
         if (auto st = s.CreateRole(ctx, "analyst", "", false); !st) return st;
         return s.BindRole(ctx, "alice", "analyst");
       },
       search, "{}", noCustomers},
      {"table granted", [&](adminstore::Store& s) { return s.GrantTable(ctx, "analyst", "shop", "customers"); }, search,
       "{}", ""},
      {"other table still refused", nullptr, update, updateArgs, "table \"orders\" is not available"},
      {"orders granted, update not permitted",
       [&](adminstore::Store& s) {
         if (auto st = s.GrantTable(ctx, "analyst", "shop", "orders"); !st) return st;
         return s.SetTablePermission(ctx, "analyst", "shop", "orders", {false, false, false});
       },
       update, updateArgs, "operation \"update\" is not available on table \"orders\""},
      {"update permitted",
       [&](adminstore::Store& s) {
         return s.SetTablePermission(ctx, "analyst", "shop", "orders", {false, true, false});
       },
       update, updateArgs, ""},
      {"procedure not granted", nullptr, proc, procArgs, "procedure \"bump_status\" is not available"},
      {"procedure granted",
       [&](adminstore::Store& s) { return s.GrantProcedure(ctx, "analyst", "shop", "bump_status"); }, proc, procArgs,
       ""},
      {"role made read-only", [&](adminstore::Store& s) { return s.SetRoleReadOnly(ctx, "analyst", true); }, proc,
       procArgs, "procedure \"bump_status\" is not available"},
      {"table revoked", [&](adminstore::Store& s) { return s.RevokeTable(ctx, "analyst", "shop", "customers"); },
       search, "{}", noCustomers},
      {"unbound again", [&](adminstore::Store& s) { return s.UnbindRole(ctx, "alice"); }, search, "{}", ""},
      {"disabled", [&](adminstore::Store& s) { return s.SetIdentityEnabled(ctx, "alice", false); }, search, "{}",
       noCustomers},
      {"enabled", [&](adminstore::Store& s) { return s.SetIdentityEnabled(ctx, "alice", true); }, search, "{}", ""},
      {"bound again, role deleted",
       [&](adminstore::Store& s) {
         if (auto st = s.BindRole(ctx, "alice", "analyst"); !st) return st;
         return s.DeleteRole(ctx, "analyst");
       },
       search, "{}", ""},
  };
  for (const auto& step : steps) {
    if (step.change) {
      auto st = step.change(*other_);
      ASSERT_TRUE(st) << step.name << ": " << st.error().message();
    }
    auto r = call(step.tool, step.args, "alice");
    EXPECT_EQ(r.IsError, !step.refusal.empty()) << step.name << ": " << (r.Text.empty() ? "" : r.Text[0]);
    if (!step.refusal.empty()) {
      ASSERT_EQ(r.Text.size(), 1u) << step.name;
      EXPECT_EQ(r.Text[0], step.refusal) << step.name;
    }
    // alice's tools/list shows the tool exactly when her call may go on.
    auto filter = view_(ctx, mcp::TokenInfo{"alice"});
    ASSERT_TRUE(filter) << step.name << ": " << filter.error().message();
    EXPECT_EQ(!*filter || (*filter)(step.tool), step.refusal.empty()) << step.name << ": tools/list disagrees";
    auto es = entries();
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(es.back().Verdict, step.refusal.empty() ? "allowed" : "blocked") << step.name;
    EXPECT_EQ(es.back().Identity, "alice");
    // Anonymous calls (authentication off) are never restricted.
    EXPECT_FALSE(call(search, "{}").IsError) << step.name;
  }
}

TEST_P(LiveGrantsTest, IdentityPoliciesAreReadOnlyWhenTheCounterMoves) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(call("search_customers", "{}", "alice").IsError);
  call("schema_overview", "{}", "alice");
  EXPECT_EQ(source_->loads.load(), 0) << "nothing changed since set-up";
  ASSERT_TRUE(other_->CreateRole(ctx_, "analyst", "", false));
  ASSERT_TRUE(other_->BindRole(ctx_, "alice", "analyst"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(call("search_customers", "{}", "alice").IsError);
  EXPECT_EQ(source_->loads.load(), 1);
  // The overview narrows to the current grants as well.
  ASSERT_TRUE(other_->GrantTable(ctx_, "analyst", "shop", "orders"));
  auto overview = call("schema_overview", "{}", "alice");
  ASSERT_FALSE(overview.IsError);
  auto relations = nlohmann::json::parse(*overview.StructuredJSON)["relations"];
  ASSERT_EQ(relations.size(), 1u) << *overview.StructuredJSON;
  EXPECT_EQ(relations[0]["name"], "orders");
  // Anonymous calls never ask the store.
  int before = source_->loads.load();
  ASSERT_TRUE(other_->RevokeTable(ctx_, "analyst", "shop", "orders"));
  EXPECT_FALSE(call("search_customers", "{}").IsError);
  EXPECT_EQ(source_->loads.load(), before);
}

TEST_P(LiveGrantsTest, ConcurrentCallsWhileGrantsChange) {
  ASSERT_TRUE(other_->CreateRole(ctx_, "analyst", "", false));
  ASSERT_TRUE(other_->BindRole(ctx_, "alice", "analyst"));
  std::atomic<bool> stop = false;
  std::atomic<int> calls = 0, wrong = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!stop) {
        auto r = call("search_customers", R"({"limit":1})", "alice");
        // Either answer is right while the grant flips; anything else is not.
        bool refused = r.IsError && r.Text == std::vector<std::string>{"table \"customers\" is not available"};
        if (r.IsError != refused) ++wrong;
        ++calls;
      }
    });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(other_->GrantTable(ctx_, "analyst", "shop", "customers"));
    ASSERT_TRUE(other_->RevokeTable(ctx_, "analyst", "shop", "customers"));
  }
  ASSERT_TRUE(other_->GrantTable(ctx_, "analyst", "shop", "customers"));
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";
  EXPECT_FALSE(call("search_customers", "{}", "alice").IsError) << "the last change holds";
}

TEST_P(LiveGrantsTest, UnreadableRulesRefuseTheCall) {
  struct Case {
    std::string name, breakSQL, auditCause;
  } cases[] = {
      {"identity policies unreadable",
       "DROP TABLE role_allowed_procedures; UPDATE identity_policy_version SET version = version + 1",
       "call refused, access rules unavailable: reading identity policies for connector \"shop\": reading allowed "
       "procedures for role \"analyst\": "},
      {"counter unreadable", "DROP TABLE identity_policy_version",
       "call refused, access rules unavailable: reading identity policies for connector \"shop\": reading identity "
       "policy version: "},
  };
  ASSERT_TRUE(other_->CreateRole(ctx_, "analyst", "", false));
  ASSERT_TRUE(other_->GrantTable(ctx_, "analyst", "shop", "customers"));
  ASSERT_TRUE(other_->BindRole(ctx_, "alice", "analyst"));
  ASSERT_FALSE(call("search_customers", "{}", "alice").IsError);
  for (const auto& c : cases) {
    adminSQL(c.breakSQL);
    EXPECT_FALSE(view_(ctx_, mcp::TokenInfo{"alice"})) << c.name << ": tools/list must not guess the rules";
    for (const auto& tool : {"search_customers", "update_orders_by_pk", "call_bump_status", "schema_overview"}) {
      std::string args = std::string(tool) == "update_orders_by_pk" ? R"({"pk":{"id":1},"values":{"status":"x"}})"
                         : std::string(tool) == "call_bump_status"  ? R"({"p_id":1,"p_status":"x"})"
                                                                    : "{}";
      auto r = call(tool, args, "alice");
      ASSERT_TRUE(r.IsError) << c.name << " " << tool;
      EXPECT_EQ(r.Text, std::vector<std::string>{kUnavailable}) << c.name << " " << tool;
      EXPECT_FALSE(r.StructuredJSON);
      auto es = entries();
      ASSERT_FALSE(es.empty());
      EXPECT_EQ(es.back().Tool, tool);
      EXPECT_EQ(es.back().Verdict, "error") << c.name;
      EXPECT_EQ(es.back().Identity, "alice");
      EXPECT_TRUE(es.back().Message.starts_with(c.auditCause)) << c.name << ": " << es.back().Message;
      EXPECT_EQ(es.back().RowCount, 0);
    }
    EXPECT_FALSE(call("search_customers", "{}").IsError) << "anonymous calls need no identity policies";
  }
  // Nothing ran: the order the refused update named is untouched.
  EXPECT_EQ(db_->query("SELECT status FROM orders WHERE id = 1"), (std::vector<std::vector<std::string>>{{"new"}}));
}

}  // namespace
}  // namespace velmo
