#include "cloudagent/client.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/client.h"

namespace velmo::cloudagent {
namespace {

const char* reasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusLine(long status) {
  std::string reason = reasonPhrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Headers bearer(const State& s) {
  Headers h;
  h.Set("Authorization", "Bearer " + s.Secret);
  return h;
}

std::string agentURL(const State& s, std::string_view tail) {
  return trimTrailingSlashes(s.ControlURL) + "/agent/v1/agents/" + s.AgentID + std::string(tail);
}

Result<nlohmann::json> parseBody(std::string_view body) {
  if (auto st = CheckJSONDepth(body); !st) return Fail(st.error());
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

// The fields the state needs from an enrollment answer; the first one missing.
std::string missingField(const cloudapi::EnrollResponse& r) {
  const std::pair<const char*, const std::string*> fields[] = {{"tenant_id", &r.TenantID},
                                                               {"workspace_id", &r.WorkspaceID},
                                                               {"environment_id", &r.EnvironmentID},
                                                               {"agent_id", &r.AgentID},
                                                               {"secret", &r.Secret},
                                                               {"edge_url", &r.EdgeURL},
                                                               {"certificate_pem", &r.CertificatePEM},
                                                               {"ca_certificate_pem", &r.CACertificatePEM}};
  for (const auto& [key, value] : fields)
    if (value->empty()) return key;
  return "";
}

}  // namespace

std::string hostName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

Status doJSON(const Context& ctx, const std::string& method, const Headers& headers, const std::string& url,
              const nlohmann::ordered_json* body, const Decoder& decode) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = url;
  req.Timeout = kCallLimit;
  req.ConnectTimeout = std::chrono::seconds(10);
  req.FollowRedirects = false;
  if (body) {
    try {
      req.Body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
      return Fail("marshaling request: {}", e.what());
    }
    req.Header.Set("Content-Type", "application/json");
  }
  for (const auto& [name, value] : headers.Entries()) req.Header.Set(name, value);
  auto resp = http::Do(ctx, req);
  if (!resp) return Fail(resp.error().Wrap(fmt::format("posting to {}", RedactURL(url))));
  if (resp->Status >= 200 && resp->Status <= 299) {
    if (!decode) return {};
    if (auto st = decode(resp->Body); !st)
      return Fail(st.error().Wrap(fmt::format("decoding response from {}", RedactURL(url))));
    return {};
  }
  return Fail("posting to {}: {}: {}", RedactURL(url), statusLine(resp->Status), trimSpace(resp->Body));
}

Result<State> Enroll(const Context& ctx, const std::string& controlURL, const std::string& token,
                     const std::string& statePath, const std::string& version) {
  std::string hostname = hostName();
  auto key = newAgentCSR(hostname);
  if (!key) return Fail(key.error());
  std::string base = trimTrailingSlashes(controlURL);
  std::string url = base + "/agent/v1/enroll";
  auto body = cloudapi::ToJSON(cloudapi::EnrollRequest{token, hostname, version, key->CSRPEM});
  cloudapi::EnrollResponse answer;
  auto st = doJSON(ctx, "POST", {}, url, &body, [&](std::string_view text) -> Status {
    auto doc = parseBody(text);
    if (!doc) return Fail(doc.error());
    auto r = cloudapi::EnrollResponseFromJSON(*doc);
    if (!r) return Fail(r.error());
    answer = std::move(*r);
    return {};
  });
  if (!st) return Fail(st.error());
  if (auto missing = missingField(answer); !missing.empty())
    return Fail("enrollment answer from {} lacks {}; the agent state was not written", RedactURL(url), missing);
  State s{base,          answer.TenantID, answer.WorkspaceID,    answer.EnvironmentID, answer.AgentID,
          answer.Secret, answer.EdgeURL,  answer.CertificatePEM, key->PrivateKeyPEM,   answer.CACertificatePEM,
          now()};
  if (auto saved = SaveState(statePath, s); !saved) return Fail(saved.error());
  return s;
}

Status SendHeartbeat(const Context& ctx, const config::Config& cfg, std::chrono::steady_clock::time_point start,
                     const std::string& version, bool checkConnectors, const State& state) {
  auto body = cloudapi::ToJSON(buildHeartbeat(ctx, cfg, start, version, checkConnectors));
  return doJSON(ctx, "POST", bearer(state), agentURL(state, "/heartbeat"), &body, [](std::string_view text) -> Status {
    auto doc = parseBody(text);
    if (!doc) return Fail(doc.error());
    return cloudapi::CheckStringObject(*doc);
  });
}

Result<std::vector<cloudapi::DesiredPolicy>> FetchDesiredState(const Context& ctx, const State& state) {
  std::vector<cloudapi::DesiredPolicy> out;
  auto st = doJSON(ctx, "GET", bearer(state), agentURL(state, "/desired-state"), nullptr,
                   [&](std::string_view text) -> Status {
                     auto got = cloudapi::DecodeDesiredState(text);
                     if (!got) return Fail(got.error());
                     out = std::move(*got);
                     return {};
                   });
  if (!st) return Fail(st.error());
  return out;
}

Status ReportPolicyStatus(const Context& ctx, const State& state, const cloudapi::PolicyStatus& status) {
  auto body = cloudapi::ToJSON(status);
  return doJSON(ctx, "POST", bearer(state), agentURL(state, "/policy-status"), &body, {});
}

Status SendOperationalEvents(const Context& ctx, const std::vector<cloudapi::OperationalEvent>& events,
                             const State& state) {
  if (events.empty()) return {};
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& e : events) body.push_back(cloudapi::ToJSON(e));
  return doJSON(ctx, "POST", bearer(state), agentURL(state, "/events"), &body, {});
}

}  // namespace velmo::cloudagent
