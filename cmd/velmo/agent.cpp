// `velmo agent`: enrollment with a control plane and the managed run.
#include "cloudagent/agent.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cloudagent/client.h"
#include "common.h"
#include "config/config.h"
#include "runtime/runtime.h"

namespace velmo::cmd {
namespace {

// Turns the arguments of the agent command into calls to the cloudagent library. runAgent picks
// the subcommand: join and enroll share runJoin, which trades a token for an identity, and start
// goes to runStart, which loads the configuration and the saved state and hands both to
// cloudagent::Start. Both sides take the state path from the same flag and default, so a start
// finds what a join with the same settings has left. Errors end in fatal, and the code after it
// relies on not being reached.
constexpr auto kEnrollLimit = std::chrono::seconds(15);

// getenv returns null for an unset variable, which a std::string must not be built from, so that
// case becomes empty text.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A variable that is set but empty counts as unset and gives the default too.
std::string envOr(const char* name, std::string def) {
  std::string v = envText(name);
  return v.empty() ? def : v;
}

// Flags that every agent subcommand has.
struct CommonFlags {
  // Flags are handed out as pointers because their values are settled later, by parseFlagsOrExit.
  // Read them after that call.
  std::string* state;
  std::string* version;
};

// The environment supplies the defaults, so a flag on the command line wins over its variable, and
// the variable wins over the built-in value.
CommonFlags addCommonFlags(FlagSet& flags) {
  return {flags.String("state", envOr("VELMO_AGENT_STATE", cloudagent::kDefaultStatePath),
                       "path to local cloud agent state"),
          flags.String("version", envOr("VELMO_AGENT_VERSION", std::string(buildinfo::Version())),
                       "agent version reported to the control plane")};
}

std::string* addControlURLFlag(FlagSet& flags) {
  return flags.String("control-url", envText("VELMO_CONTROL_URL"), "control plane base URL");
}

// The address can come from the flag or the variable, so it is checked after parsing. The flag
// set's name opens the message, as in "agent join: no control plane address".
void requireControlURL(const FlagSet& flags, const std::string& url) {
  if (url.empty())
    fatal(fmt::format("{}: no control plane address: give --control-url <url> or set VELMO_CONTROL_URL", flags.Name()));
}

// name is "agent join" or "agent enroll" and affects the messages; the work is the same.
void runJoin(const std::string& name, const std::vector<std::string>& args) {
  FlagSet flags(name);
  std::string* controlURL = addControlURLFlag(flags);
  // A token given as a flag comes first, then VELMO_AGENT_JOIN_TOKEN, then
  // VELMO_AGENT_ENROLLMENT_TOKEN.
  std::string* token = flags.String("token", envOr("VELMO_AGENT_JOIN_TOKEN", envText("VELMO_AGENT_ENROLLMENT_TOKEN")),
                                    "one-time installation/enrollment token");
  CommonFlags common = addCommonFlags(flags);
  parseFlagsOrExit(flags, args);
  if (token->empty())
    fatal(fmt::format("usage: velmo {} --token <token> [--control-url <url>] [--state data/velmo-agent.json]", name));
  requireControlURL(flags, *controlURL);
  // The context's deadline gives the enrollment 15 seconds, so an unresponsive control plane does
  // not hold the command forever.
  auto state = cloudagent::Enroll(Context::WithTimeout(Context::Background(), kEnrollLimit), *controlURL, *token,
                                  *common.state, *common.version);
  if (!state) fatal(state.error());
  printJSON(nlohmann::ordered_json{{"tenant_id", state->TenantID},
                                   {"workspace_id", state->WorkspaceID},
                                   {"agent_id", state->AgentID},
                                   {"state", *common.state}});
}

void runStart(const std::vector<std::string>& args) {
  FlagSet flags("agent start");
  std::string* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  CommonFlags common = addCommonFlags(flags);
  Duration* interval = flags.DurationFlag(
      "interval", envDuration("VELMO_AGENT_HEARTBEAT_INTERVAL", std::chrono::seconds(10)), "heartbeat interval");
  bool* once = flags.Bool("once", false, "send one heartbeat and exit");
  bool* check = flags.Bool("check-connectors", envBool("VELMO_AGENT_CHECK_CONNECTORS", false),
                           "validate connector health/schema during heartbeat");
  parseFlagsOrExit(flags, args);
  // Zero and negative intervals are refused, with --once as well, since they give no pause between
  // heartbeats.
  if (*interval <= Duration::zero())
    fatal(fmt::format("agent start: --interval must be positive, got {}", formatDuration(*interval)));
  // Done before Start, so that threads created from here on inherit the blocked signals. A single
  // heartbeat skips it and leaves signals as they were.
  if (!*once) runtime::Runtime::BlockSignals();
  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());
  auto state = cloudagent::LoadState(*common.state);
  if (!state) fatal(state.error());
  cloudagent::StartOptions opts{*common.state, *common.version, *interval, *once, *check};
  if (auto st = cloudagent::Start(*cfg, *state, opts); !st) fatal(st.error());
}

}  // namespace

std::string_view agentUsage() {
  return "velmo agent - connect this local Velmo Agent to a control plane\n"
         "\n"
         "Usage:\n"
         "  velmo agent join --token <token> [--control-url <url>] [--state data/velmo-agent.json]\n"
         "  velmo agent enroll --control-url <url> --token <token> [--state data/velmo-agent.json]\n"
         "  velmo agent start --config <path> [--state data/velmo-agent.json] [--interval 10s] [--once]\n"
         "\n"
         "In managed mode the agent reports health and connector inventory, synchronizes\n"
         "policy, ships sanitized operational events, and opens an outbound mTLS tunnel\n"
         "to the assigned Velmo Edge. 'velmo serve' remains the standalone local mode.";
}

// Without a subcommand the usage goes to standard error with status 1, while a help word goes
// through printHelpAndExit.
void runAgent(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << agentUsage() << "\n";
    std::exit(1);
  }
  if (isHelpWord(args[0])) printHelpAndExit(agentUsage());
  // Drops the subcommand: join --token abc leaves --token abc for the flag parser.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "join" || args[0] == "enroll") return runJoin("agent " + args[0], rest);
  if (args[0] == "start") return runStart(rest);
  fatal(fmt::format("unknown agent subcommand {}", quote(args[0])));
}

}  // namespace velmo::cmd
