// The control-plane client of a managed agent: enrollment, heartbeats, desired policies, policy
// status and operational events.
//
// Every call has a time limit of kCallLimit (shortened by the caller's context) and never
// follows a redirect: a redirected POST may arrive as a GET without its body and answer 200,
// which would pass for success. No call retries or logs; errors go back to the caller.
// Thread-safety: the functions keep no state and may be called from any thread.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"
#include "cloudagent/state.h"
#include "cloudapi/cloudapi.h"
#include "config/config.h"

namespace velmo::cloudagent {

inline constexpr auto kCallLimit = std::chrono::seconds(30);
// Time for one connector's introspection in a heartbeat with the connector check.
inline constexpr auto kCheckLimit = std::chrono::seconds(10);

// Receives the body of a 2xx answer.
using Decoder = std::function<Status(std::string_view body)>;

// Sends one request. body may be null (no body); decode may be empty (the body is not read).
// Errors: "posting to <url>: <cause>" for transport failures, "decoding response from <url>:
// <cause>", and "posting to <url>: <code> <reason>: <trimmed body>" for other statuses.
Status doJSON(const Context& ctx, const std::string& method, const Headers& headers, const std::string& url,
              const nlohmann::ordered_json* body, const Decoder& decode);

// Enrolls with a new Ed25519 key and saves the state. An answer that lacks any field the state
// needs is refused before anything is written.
Result<State> Enroll(const Context& ctx, const std::string& controlURL, const std::string& token,
                     const std::string& statePath, const std::string& version);

Status SendHeartbeat(const Context& ctx, const config::Config& cfg, std::chrono::steady_clock::time_point start,
                     const std::string& version, bool checkConnectors, const State& state);
Result<std::vector<cloudapi::DesiredPolicy>> FetchDesiredState(const Context& ctx, const State& state);
Status ReportPolicyStatus(const Context& ctx, const State& state, const cloudapi::PolicyStatus& status);
Status SendOperationalEvents(const Context& ctx, const std::vector<cloudapi::OperationalEvent>& events,
                             const State& state);

// The heartbeat body (no request is made).
cloudapi::HeartbeatRequest buildHeartbeat(const Context& ctx, const config::Config& cfg,
                                          std::chrono::steady_clock::time_point start, const std::string& version,
                                          bool checkConnectors);

struct AgentKey {
  std::string CSRPEM;         // "CERTIFICATE REQUEST", subject CN=hostname only
  std::string PrivateKeyPEM;  // PKCS #8, "PRIVATE KEY"
};
Result<AgentKey> newAgentCSR(const std::string& hostname);

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace velmo::cloudagent
