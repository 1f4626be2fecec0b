// One relayed request: from the edge's frame to an in-process HTTP request and back.
#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "server/frontend.h"
#include "tunnel/frames.h"
#include "tunnel/tls.h"
#include "tunnel/tunnel.h"

namespace velmo::tunnel {

// Names are compared in canonical form, so "cache-control" passes the filter and goes out as
// "Cache-Control". Headers not in the list are dropped.
std::vector<v1::Header> responseHeaders(const Headers& header) {
  static const std::string kKept[] = {"Content-Type", "Mcp-Session-Id", "Mcp-Protocol-Version", "Cache-Control"};
  std::vector<v1::Header> out;
  for (const auto& [name, value] : header.Entries()) {
    std::string canonical = canonicalHeaderKey(name);
    if (std::find(std::begin(kKept), std::end(kKept), canonical) == std::end(kKept)) continue;
    v1::Header h;
    h.set_name(std::move(canonical));
    h.set_value(value);
    out.push_back(std::move(h));
  }
  return out;
}

// The limit is tested before doubling, so a wait that starts at 1s grows through 2, 4, 8 and 16 to
// 32 seconds and then stays at 32.
Duration nextBackoff(Duration wait) { return wait < std::chrono::seconds(30) ? wait * 2 : wait; }

TunnelClient::TunnelClient(Settings settings) : s_(std::move(settings)) {
  if (s_.MaxConcurrent <= 0) s_.MaxConcurrent = kDefaultMaxConcurrent;
}

Result<TlsConfig> TunnelClient::tlsConfig() const {
  return buildTlsConfig(s_.EdgeURL, s_.CertificatePEM, s_.PrivateKeyPEM, s_.CACertificatePEM);
}

// Turns each outcome it recognizes into a frame carrying the request's id: 404 for an unconfigured
// connector, 401 without a caller, 502 for a handler exception or an oversized response, and
// otherwise the handler's own status.
v1::TunnelFrame TunnelClient::handle(const http::Handler& handler, const v1::TunnelFrame& in) const {
  log::Info("handling tunneled MCP request", {{"request_id", in.request_id()},
                                              {"connector_id", in.connector_id()},
                                              {"bytes", static_cast<uint64_t>(in.payload().size())}});
  // The edge names only a connector id; the path comes from the agent's settings. An empty path
  // counts as not configured.
  auto path = s_.ConnectorPaths.find(in.connector_id());
  if (path == s_.ConnectorPaths.end() || path->second.empty())
    return errorFrame(s_.AgentID, in, 404, kConnectorNotConfigured, false);

  http::Request req;
  req.Method = in.http_method().empty() ? "POST" : in.http_method();
  req.Target = req.Path = path->second;
  req.Body = in.payload();
  for (const auto& h : in.headers()) req.Header.Add(canonicalHeaderKey(h.name()), h.value());
  // Checked before the handler runs, so a request without a caller subject never reaches it.
  if (!in.has_caller() || in.caller().subject().empty()) return errorFrame(s_.AgentID, in, 401, kCallerRequired, true);
  // Written after the relayed headers are copied, so the agent's own values are the last ones set
  // for these names. Keep this order.
  req.Header.Set("Authorization", std::string("Bearer ") + server::kRelayMarker);
  req.Header.Set("X-Velmo-Request-ID", in.request_id());
  server::SetTunnelIdentity(req, {in.caller().subject(), {in.caller().scopes().begin(), in.caller().scopes().end()}});
  mcp::SetInProcess(req);

  http::Response res;
  // The exception text goes to the log only; the edge gets a fixed payload.
  try {
    res = handler(req);
  } catch (const std::exception& e) {
    log::Error("tunneled MCP request failed in the handler",
               {{"request_id", in.request_id()}, {"connector_id", in.connector_id()}, {"error", e.what()}});
    return errorFrame(s_.AgentID, in, 502, kResponseUnreadable, true);
  }
  // A body of exactly kMaxResponseBody bytes still passes.
  if (res.Body.size() > kMaxResponseBody) return errorFrame(s_.AgentID, in, 502, kResponseTooLarge, true);

  v1::TunnelFrame out;
  out.set_kind(v1::FRAME_KIND_MCP_RESPONSE);
  out.set_agent_id(s_.AgentID);
  out.set_request_id(in.request_id());
  out.set_connector_id(in.connector_id());
  out.set_http_status(res.Status);
  for (auto& h : responseHeaders(res.Header)) *out.add_headers() = std::move(h);
  out.set_sent_unix_milli(unixMilliNow());
  // Read before the body is moved into the frame, because the log line at the end needs the size.
  size_t bytes = res.Body.size();
  out.set_payload(std::move(res.Body));
  // The body fits, but long ids or headers could still push the frame past what one message
  // may carry, which would end the whole session.
  if (out.ByteSizeLong() > kMaxMessageBytes) return errorFrame(s_.AgentID, in, 502, kResponseTooLarge, true);
  log::Info("tunneled MCP response ready", {{"request_id", in.request_id()},
                                            {"connector_id", in.connector_id()},
                                            {"status", res.Status},
                                            {"bytes", static_cast<uint64_t>(bytes)}});
  return out;
}

}  // namespace velmo::tunnel
