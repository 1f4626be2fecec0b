// The HTTP front end: one MCP endpoint per connector, the bearer-token check, the reloadable
// handler that serve and the agent swap on reload, and the local listener.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "config/config.h"
#include "http/server.h"
#include "mcp/sessions.h"
#include "mcp/types.h"
#include "tools/tools.h"

namespace velmo::server {

// One connector as the front end sees it.
struct MCPEndpoint {
  std::string ID;
  std::string Path;  // empty: "/mcp/" + ID
  std::vector<tools::Definition> Defs;
  // The endpoint's MCP sessions; shared with the handlers that replace this one on reload, so
  // sessions survive it. Null: a table of the endpoint's own.
  std::shared_ptr<mcp::SessionTable> Sessions;
  // Which tools each caller's tools/list shows; empty: every tool to everyone.
  mcp::ToolViewFn View;
};

// Verifies a bearer token. Errors of kind kInvalidToken become 401, kForbidden 403, others 500.
using TokenVerifier =
    std::function<Result<mcp::TokenInfo>(const Context& ctx, const std::string& token, const http::Request& req)>;

// Extra routes (reports API, runtime report, portal) that later modules contribute. Each is
// served at its exact path, or below it when the path ends with '/'.
struct Route {
  std::string Path;
  bool Auth = true;  // behind the bearer check when a verifier is configured
  http::Handler Handler;
};

// The bearer token that the tunnel puts on relayed requests; it grants nothing by itself.
extern const char* const kRelayMarker;

// The caller identity of a request relayed by the tunnel. Only in-process code can attach it.
struct TunnelIdentity {
  std::string Subject;
  std::vector<std::string> Scopes;
};
void SetTunnelIdentity(http::Request& req, TunnelIdentity identity);

// Accepts the relay marker only when the request carries a tunnel identity with a subject;
// every other token goes to inner.
TokenVerifier withTunnelIdentityVerifier(TokenVerifier inner);

// What the protected-resource metadata of the MCP endpoints (RFC 9728) says about signing in.
struct ResourceMetadata {
  std::vector<std::string> AuthorizationServers;  // issuer URLs; empty with API keys only
};

// Builds the router: MCP endpoints (an empty list serves "/mcp/default" without tools) and the
// extra routes. verifier may be empty (authentication off). With a verifier, each MCP endpoint
// also gets its protected-resource metadata document under
// "/.well-known/oauth-protected-resource" + its path, and its 401 answers point at it in a
// WWW-Authenticate header, so that MCP clients can find out how to sign in.
http::Handler NewMultiHandler(std::vector<MCPEndpoint> endpoints, std::vector<Route> routes, TokenVerifier verifier,
                              ResourceMetadata metadata = {});

// Holds the current handler; answers 503 "server is still starting up" until the first Set.
class ReloadableHandler {
 public:
  void Set(http::Handler handler);
  http::Response Handle(http::Request& req) const;

 private:
  std::atomic<std::shared_ptr<const http::Handler>> current_;
};

}  // namespace velmo::server
