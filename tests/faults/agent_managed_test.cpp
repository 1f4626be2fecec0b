// `velmo agent join` and `velmo agent start` as real processes against the fake control plane
// and the scratch PostgreSQL: MCP clients served from the synced policies, events shipped once
// each through outages and a kill -9, and the command's usage errors.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/fake_control_plane.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPlane;
using testing::ServeProcess;

// Only customers is exposed. Masking email is what lets the first test search the returned rows
// for a stray "@".
constexpr const char* kPolicy = R"({"tables": {"customers": {"expose": true, "mask_columns": ["email"]}}})";

// Each test gets its own control plane, database, directory and port. A test calls join() before
// start(), because joining writes the state file that start() passes to the agent.
class AgentManagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    port_ = testing::freePort();
    // The config names the connector but carries no policy, and no test applies one locally, so
    // the tools that callTools() uses can only come from the desired state set below.
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) + "}\n" +
                                            "store: {driver: sqlite, path: " + dir_.path() + "/admin.db}\n" +
                                            "connectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                                            db_->dsn() + "\"}\n");
    cp_.setDesiredState(FakeControlPlane::desiredState({FakeControlPlane::policyEntry("shop", 1, kPolicy)}));
  }

  // The extra "/" behind the control URL checks that join copes with a trailing slash. The token
  // comes in through the environment, not through a flag.
  testing::ProcessResult join() {
    return testing::runProcess({VELMO_BIN, "agent", "join", "--control-url", cp_.url() + "/", "--state", statePath()},
                               {{"VELMO_AGENT_JOIN_TOKEN", FakeControlPlane::kToken}});
  }

  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}) {
    ServeProcess::Options o;
    // With a one-second interval, heartbeats and shipments happen several times within the
    // ten-second waits of the tests.
    o.command = {"agent", "start", "--config", config_, "--state", statePath(), "--interval", "1s"};
    o.command.insert(o.command.end(), extra.begin(), extra.end());
    return std::make_unique<ServeProcess>(VELMO_BIN, config_, o);
  }

  // Nothing in the fixture creates the data directory, so join has to make it before writing the
  // state.
  std::string statePath() const { return dir_.path() + "/data/agent.json"; }

  // Returns null when the body is not JSON or has no result, such as a JSON-RPC error. Parsing
  // with exceptions off lets callers report the raw reply instead of ending in a parse exception.
  static nlohmann::json result(const testing::HttpReply& r) {
    auto msg = nlohmann::json::parse(r.body, nullptr, false);
    return msg.is_discarded() ? nlohmann::json() : msg.value("result", nlohmann::json());
  }

  // Makes n calls of the customers tool and checks each answered with rows.
  void callTools(int n) {
    // Each call of this helper opens a session of its own, so threads can run it side by side. A
    // failed ASSERT leaves only this function, which is why some callers look at HasFailure()
    // afterwards.
    testing::McpSession session(port_, "/mcp/shop");
    ASSERT_TRUE(session.ok()) << session.error();
    for (int i = 0; i < n; ++i) {
      auto reply = session.call("search_customers", R"({"limit":2})");
      auto r = result(reply);
      ASSERT_TRUE(r.is_object()) << reply.status << " " << reply.error << " " << reply.body;
      // The default of true makes a result without isError count as a failure, so the server has
      // to state false.
      ASSERT_FALSE(r.value("isError", true)) << r.dump();
    }
  }

  // Waits until the control plane has accepted `want` events for search_customers.
  bool waitForEvents(size_t want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      size_t n = 0;
      for (const auto& e : cp_.events()) n += e.value("tool", "") == "search_customers";
      // More events than wanted also pass, so this does not detect duplicates; the outage test
      // checks eventCounts() for that.
      if (n >= want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  FakeControlPlane cp_;
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_;
};

TEST_F(AgentManagedTest, JoinThenServeTheSyncedPolicyAndShipEventsOnce) {
  auto joined = join();
  ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  // ordered_json keeps the keys in the order they were printed, so the comparison below pins the
  // order as well as the names.
  auto printed = nlohmann::ordered_json::parse(joined.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : printed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id", "workspace_id", "agent_id", "state"}));
  // What join prints may end up in a terminal or a log, so neither the agent's secret nor a
  // private key may be in it.
  EXPECT_EQ(joined.out.find(FakeControlPlane::kSecret), std::string::npos);
  EXPECT_EQ(joined.out.find("PRIVATE KEY"), std::string::npos);

  auto agent = start();
  ASSERT_TRUE(agent->ok()) << agent->error();
  testing::McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  auto rows = result(session.call("search_customers", R"({"limit":5})"));
  ASSERT_FALSE(rows.value("isError", true)) << rows.dump();
  EXPECT_EQ(rows.dump().find("@"), std::string::npos) << "email is masked: " << rows.dump();
  ASSERT_TRUE(waitForEvents(1, 10s)) << agent->stderrText();
  auto e = cp_.events().front();
  EXPECT_EQ(e["agent_id"], FakeControlPlane::kAgentID);
  EXPECT_EQ(e["tenant_id"], "tenant-1");
  // Events leave the machine sanitized: they tell which tool ran, but not the table or the
  // parameters of the call.
  EXPECT_FALSE(e.contains("table"));
  EXPECT_FALSE(e.contains("params"));

  // The heartbeat arrives with the bearer secret; the applied status was reported.
  auto beats = cp_.requests("/heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0].authorization, std::string("Bearer ") + FakeControlPlane::kSecret);
  auto hb = nlohmann::json::parse(beats[0].body);
  EXPECT_EQ(hb["connectors"][0]["id"], "shop");
  // The number of runtime entries is pinned, so adding or removing one in the heartbeat has to be
  // matched here.
  EXPECT_EQ(hb["runtime"].size(), 14u);
  ASSERT_FALSE(cp_.statuses().empty());
  EXPECT_EQ(cp_.statuses().front()["status"], "applied");
  // The tunnel task dials the enrolled edge (nobody listens there in this test).
  EXPECT_TRUE(agent->waitForStderr("agent tunnel disconnected; retrying", 10s)) << agent->stderrText();

  // The loop's first pass finds the same desired policy and schema again: no rebuild, so the
  // open MCP sessions stay.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0) << agent->stderrText();
  // The text is searched after the process has ended, so a rebuild at any point of the run would
  // show up.
  EXPECT_EQ(agent->stderrText().find("connectors rebuilt"), std::string::npos) << agent->stderrText();
}

TEST_F(AgentManagedTest, EventsBufferedThroughAnOutageAndAKillAreShippedExactlyOnce) {
  ASSERT_EQ(join().exitStatus, 0);
  auto agent = start();
  ASSERT_TRUE(agent->ok()) << agent->error();
  // The control plane refuses events for a while, under load.
  cp_.failPath("/events", 503, "maintenance");
  std::vector<std::thread> callers;
  // Four threads of 30 calls make 120 events, and the 10 calls after the outage is noticed bring
  // them to the 130 waited for below.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { callTools(30); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(agent->waitForStderr("shipping sanitized cloud events failed", 10s)) << agent->stderrText();
  EXPECT_TRUE(cp_.events().empty());
  // kill -9 with everything still buffered, then a restart ships it all, oldest first.
  callTools(10);
  // SIGKILL gives the agent no chance to flush, so only events already written to disk can reach
  // the control plane after the restart.
  kill(agent->pid(), SIGKILL);
  agent->wait(10s);
  cp_.failPath("/events", 0);
  // The new process starts before the old ServeProcess object is released, and both use the same
  // port. The wait above is therefore needed: the killed process must be gone first.
  agent = start();
  ASSERT_TRUE(agent->ok()) << agent->error();
  ASSERT_TRUE(waitForEvents(130, 15s)) << cp_.events().size() << "\n" << agent->stderrText();
  // waitForEvents() is satisfied by 130 or more, so this is the check that no event was accepted
  // twice.
  for (const auto& [id, n] : cp_.eventCounts()) EXPECT_EQ(n, 1) << id;
  // A backlog drains within one shipment: batches of 100 then the rest, back to back.
  auto posts = cp_.requests("/events");
  // The requests refused with 503 during the outage are recorded too, so only those answered with
  // 202 count as shipments. Of 130 events the first batch must hold 100; how the other 30 are
  // split is left open.
  std::vector<size_t> sizes;
  for (const auto& p : posts)
    if (p.status == 202) sizes.push_back(nlohmann::json::parse(p.body).size());
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 100u);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0) << agent->stderrText();
}

TEST_F(AgentManagedTest, AControlPlaneDownAtStartLeavesTheStoredPoliciesServed) {
  ASSERT_EQ(join().exitStatus, 0);
  {
    // The first run stores the synced policy in the admin database. It must have ended before the
    // second run, which uses the same port and store.
    auto first = start();
    ASSERT_TRUE(first->ok()) << first->error();
    callTools(1);
    if (HasFailure()) ADD_FAILURE() << first->stderrText();
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(15s), 0) << first->stderrText();
  }
  // The path is matched as a suffix, so the empty one makes every request fail with 503.
  cp_.failPath("", 503, "down");
  auto agent = start();
  ASSERT_TRUE(agent->ok()) << agent->error();
  // The second run had no successful sync, so these calls can only be answered from the policy
  // stored by the first one.
  callTools(3);
  if (HasFailure()) ADD_FAILURE() << agent->stderrText();
  EXPECT_NE(agent->stderrText().find("initial desired policy sync failed; serving the policies already in the admin "
                                     "store (a connector without one exposes no tools) until the next sync applies "
                                     "the managed policy"),
            std::string::npos)
      << agent->stderrText();
  // A refused heartbeat is logged and the agent keeps running; the SIGTERM below still has to end
  // it with status 0.
  ASSERT_TRUE(agent->waitForStderr("agent heartbeat failed", 10s));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(15s), 0) << agent->stderrText();
}

TEST_F(AgentManagedTest, ASilentControlPlaneDoesNotHoldUpShutdown) {
  ASSERT_EQ(join().exitStatus, 0);
  auto agent = start();
  ASSERT_TRUE(agent->ok()) << agent->error();
  // The stall is far longer than the 20 seconds allowed for the exit, so a shutdown that waited
  // for the reply could not pass by luck.
  cp_.stallPath("", std::chrono::seconds(120));
  // The next heartbeat (every second) now waits on a control plane that never answers.
  std::this_thread::sleep_for(2500ms);
  auto began = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  // The wait is longer than the 15 seconds required below, so a slow exit is reported as slow and
  // not as a process that failed to end.
  EXPECT_EQ(agent->wait(20s), 0) << agent->stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  // Lifts the stall before the fixture takes down the control plane.
  cp_.stallPath("", std::chrono::milliseconds(0));
}

// Each case refuses one kind of request and leaves the others working, so every step must be able
// to turn the status to 1 by itself. The runs share one store, so the last case also requires a
// status report although the first run already had the same policy.
TEST_F(AgentManagedTest, OnceReportsItsOutcomeInTheExitStatus) {
  ASSERT_EQ(join().exitStatus, 0);
  struct Case {
    std::string name;
    std::string failing;  // path suffix answered 500
    int status;
  };
  const Case cases[] = {
      {"all well", "", 0},
      {"heartbeat refused", "/heartbeat", 1},
      {"desired state refused", "/desired-state", 1},
      {"status report refused", "/policy-status", 1},
  };
  for (const auto& c : cases) {
    // An empty suffix would match every path, so the case where all is well must not call
    // failPath() at all.
    if (!c.failing.empty()) cp_.failPath(c.failing, 500, "no");
    auto r = testing::runProcess({VELMO_BIN, "agent", "start", "--config", config_, "--state", statePath(), "--once"});
    EXPECT_EQ(r.exitStatus, c.status) << c.name << "\n" << r.err;
    // With --once the agent makes its pass and exits without opening the MCP listener.
    EXPECT_EQ(r.err.find("velmo listening"), std::string::npos) << c.name;
    // Status 0 clears the failure, so that the next case sees only its own.
    if (!c.failing.empty()) cp_.failPath(c.failing, 0);
  }
}

TEST_F(AgentManagedTest, CommandLineMistakes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // a part of standard error
  };
  std::string state = statePath();
  // Some cases pin precedence: the malformed interval variable is an error even though --interval
  // gives a valid value. The missing state case uses a usable config, so only the state file can
  // be the cause.
  const Case cases[] = {
      {"no subcommand", {"agent"}, {}, 1, "velmo agent - connect this local Velmo Agent to a control plane\n"},
      {"unknown subcommand", {"agent", "nap"}, {}, 1, "unknown agent subcommand \"nap\""},
      {"join without a token",
       {"agent", "join", "--control-url", "http://x"},
       {},
       1,
       "usage: velmo agent join --token <token> [--control-url <url>] [--state data/velmo-agent.json]"},
      {"enroll without a token", {"agent", "enroll"}, {}, 1, "usage: velmo agent enroll --token <token>"},
      {"no control plane address",
       {"agent", "join", "--token", "t"},
       {},
       1,
       "agent join: no control plane address: give --control-url <url> or set VELMO_CONTROL_URL"},
      {"bad interval variable",
       {"agent", "start", "--interval", "30s"},
       {{"VELMO_AGENT_HEARTBEAT_INTERVAL", "abc"}},
       1,
       "VELMO_AGENT_HEARTBEAT_INTERVAL must be a duration"},
      {"zero interval",
       {"agent", "start", "--config", config_, "--state", state, "--interval", "0s"},
       {},
       1,
       "agent start: --interval must be positive, got 0s"},
      {"negative interval", {"agent", "start", "--interval", "-1s"}, {}, 1, "--interval must be positive"},
      {"missing state",
       {"agent", "start", "--config", config_, "--state", state + ".none"},
       {},
       1,
       "reading agent state"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VELMO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    // emplace keeps an existing key, so a value set by the case wins. The empty values cover
    // variables inherited from the developer's shell, which could otherwise supply the token or
    // address whose absence is tested.
    env.emplace("VELMO_CONTROL_URL", "");
    env.emplace("VELMO_AGENT_JOIN_TOKEN", "");
    env.emplace("VELMO_AGENT_ENROLLMENT_TOKEN", "");
    auto r = testing::runProcess(argv, env, dir_.path());
    EXPECT_EQ(r.exitStatus, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
  }
}

TEST_F(AgentManagedTest, TheJoinTokenVariableWinsOverTheEnrollmentOne) {
  auto r = testing::runProcess({VELMO_BIN, "agent", "enroll", "--state", statePath()},
                               {{"VELMO_CONTROL_URL", cp_.url()},
                                {"VELMO_AGENT_JOIN_TOKEN", FakeControlPlane::kToken},
                                {"VELMO_AGENT_ENROLLMENT_TOKEN", "wrong"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  auto enrolls = cp_.requests("/agent/v1/enroll");
  // Exactly one request means that the right token was chosen at once, not after the wrong one had
  // been refused.
  ASSERT_EQ(enrolls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(enrolls[0].body)["token"], FakeControlPlane::kToken);
}

}  // namespace
}  // namespace velmo
