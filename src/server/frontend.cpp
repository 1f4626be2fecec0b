/*
 * Builds the server's HTTP front: MCP endpoints and plain routes behind one handler, with bearer
 * authentication when a verifier is given. NewMultiHandler fills two routing tables once, and the
 * handler it returns only reads them. A request to a protected endpoint passes through challenge,
 * then bearer, which calls the verifier and attaches the token info, and then reaches the
 * transport. A tunnel request carries its identity in the request's Values, so SetTunnelIdentity
 * must run before the verifier. ReloadableHandler lets the whole handler be replaced while
 * requests are running.
 */
#include "server/frontend.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "mcp/server.h"

namespace velmo::server {

const char* const kRelayMarker = "velmo-tunnel-relay-marker-v01";

namespace {

const int kTunnelIdentityKey = 0;  // its address keys the tunnel identity in a request

const TunnelIdentity* tunnelIdentityOf(const http::Request& req) {
  auto it = req.Values.find(&kTunnelIdentityKey);
  if (it == req.Values.end()) return nullptr;
  // The pointer form of any_cast gives null for a value of another type where the reference form
  // would throw.
  return std::any_cast<TunnelIdentity>(&it->second);
}

constexpr std::string_view kMetadataPrefix = "/.well-known/oauth-protected-resource";

// The scheme and authority the client used to reach us, when the Host header is a plain host
// name or address with an optional port (anything else is not repeated back).
std::optional<std::string> origin(const http::Request& req) {
  const std::string& host = req.Host;
  if (host.empty() || host.size() > 255) return std::nullopt;
  // Letters, digits and ".-:[]_" pass, so "[::1]:8080" is accepted while "user@host" is not. The
  // cast is needed because isalnum is undefined for negative char values.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-:[]_").find(c) == std::string_view::npos)
      return std::nullopt;
  return std::string(req.TLS ? "https://" : "http://") + host;
}

http::Handler metadataDocument(std::string path, ResourceMetadata metadata) {
  return [path = std::move(path), metadata = std::move(metadata)](http::Request& req) -> http::Response {
    if (req.Method != "GET" && req.Method != "HEAD") {
      auto r = http::Response::Text(405, "Method Not Allowed");
      r.Header.Set("Allow", "GET, HEAD");
      return r;
    }
    auto base = origin(req);
    if (!base) return http::Response::Text(400, "the Host header is not a host name or address");
    nlohmann::json doc = {{"resource", *base + path}, {"bearer_methods_supported", {"header"}}};
    if (!metadata.AuthorizationServers.empty()) doc["authorization_servers"] = metadata.AuthorizationServers;
    return http::Response::JSON(200, doc.dump());
  };
}

// Adds the pointer to the endpoint's metadata document to a 401 answer.
http::Handler challenge(http::Handler next, std::string path) {
  return [next = std::move(next), path = std::move(path)](http::Request& req) -> http::Response {
    http::Response res = next(req);
    // Looks at the finished answer, so it covers a 401 from the bearer check as well as one from
    // the handler behind it. With an unusable Host header the 401 goes out without the pointer.
    if (res.Status == 401)
      if (auto base = origin(req))
        res.Header.Set("WWW-Authenticate",
                       "Bearer resource_metadata=\"" + *base + std::string(kMetadataPrefix) + path + "\"");
    return res;
  };
}

// Wraps a route in the bearer check.
http::Handler bearer(http::Handler next, TokenVerifier verifier) {
  return [next = std::move(next), verifier = std::move(verifier)](http::Request& req) -> http::Response {
    std::vector<std::string> parts;
    std::string header = req.Header.Get("Authorization");
    std::string word;
    // Splits on runs of whitespace, so "Bearer   abc" gives two parts and is accepted, while
    // "Bearer a b" gives three and is answered with 401.
    for (char c : header) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) parts.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is emptied before the next word is
        // collected.
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) parts.push_back(std::move(word));
    if (parts.size() != 2 || toLower(parts[0]) != "bearer") return http::Response::Text(401, "no bearer token");
    auto info = verifier(req.Ctx, parts[1], req);
    if (!info) {
      if (info.error().kind() == ErrorKind::kInvalidToken) return http::Response::Text(401, info.error().message());
      if (info.error().kind() == ErrorKind::kForbidden) return http::Response::Text(403, info.error().message());
      return http::Response::Text(500, info.error().message());
    }
    // A token must carry an expiration, and this check also has to precede the comparison below,
    // which dereferences it.
    if (!info->Expiration) return http::Response::Text(401, "token missing expiration");
    if (*info->Expiration < now()) return http::Response::Text(401, "token expired");
    mcp::SetTokenInfo(req, *info);
    return next(req);
  };
}

}  // namespace

void SetTunnelIdentity(http::Request& req, TunnelIdentity identity) {
  req.Values[&kTunnelIdentityKey] = std::move(identity);
}

TokenVerifier withTunnelIdentityVerifier(TokenVerifier inner) {
  return [inner = std::move(inner)](const Context& ctx, const std::string& token,
                                    const http::Request& req) -> Result<mcp::TokenInfo> {
    // The marker only selects this branch. The subject and scopes come from the identity in the
    // request's Values, so a client that merely sends the marker as its token is refused.
    if (token != kRelayMarker) return inner(ctx, token, req);
    const TunnelIdentity* id = tunnelIdentityOf(req);
    if (id == nullptr || id->Subject.empty())
      return Fail(Error("invalid token: tunnel identity is not trusted", ErrorKind::kInvalidToken));
    // The bearer check rejects tokens without an expiration, so a short one is made up for each
    // request.
    return mcp::TokenInfo{id->Subject, id->Scopes, now() + std::chrono::seconds(60)};
  };
}

http::Handler NewMultiHandler(std::vector<MCPEndpoint> endpoints, std::vector<Route> routes, TokenVerifier verifier,
                              ResourceMetadata metadata) {
  if (endpoints.empty()) endpoints.push_back({"default", "/mcp/default", {}});
  // Both tables are shared so that copies of the returned handler use the same ones. Nothing
  // changes them after this function returns, which is why requests read them without a lock.
  auto exact = std::make_shared<std::map<std::string, http::Handler>>();
  auto prefixes = std::make_shared<std::vector<std::pair<std::string, http::Handler>>>();
  // Without a verifier the auth flag has no effect and the handler is used as it is.
  auto wrap = [&](http::Handler h, bool auth) { return auth && verifier ? bearer(std::move(h), verifier) : h; };
  for (auto& ep : endpoints) {
    auto server = std::make_shared<mcp::Server>("velmo-" + ep.ID, "0.1.0");
    for (auto& def : ep.Defs) server->AddTool(std::move(def.Tool), std::move(def.Handler));
    if (ep.View) server->SetToolView(ep.View);
    auto transport = std::make_shared<mcp::StreamableHTTP>(server, !verifier, ep.Sessions);
    std::string path = ep.Path.empty() ? "/mcp/" + ep.ID : ep.Path;
    (*exact)[path] = wrap([transport](http::Request& req) { return transport->Handle(req); }, true);
    // The challenge goes outside the bearer check so that it sees that check's 401. The metadata
    // document is left unwrapped, because a client reads it before it has a token.
    if (verifier) {
      (*exact)[path] = challenge((*exact)[path], path);
      (*exact)[std::string(kMetadataPrefix) + path] = metadataDocument(path, metadata);
    }
  }
  for (auto& r : routes) {
    auto h = wrap(std::move(r.Handler), r.Auth);
    // The size test keeps "/" an exact route; as a prefix it would match every path.
    if (r.Path.size() > 1 && r.Path.back() == '/') {
      prefixes->emplace_back(r.Path, h);
      // "/portal" without the slash is sent to "/portal/".
      std::string bare = r.Path.substr(0, r.Path.size() - 1);
      (*exact)[bare] = [target = r.Path](http::Request&) {
        http::Response res;
        res.Status = 301;
        res.Header.Set("Location", target);
        return res;
      };
    } else {
      (*exact)[r.Path] = h;
    }
  }
  return [exact, prefixes](http::Request& req) -> http::Response {
    // Exact paths win over prefixes, and prefixes are tried in the order they were registered, so
    // "/a/b/" must come before "/a/" to be reached.
    if (auto it = exact->find(req.Path); it != exact->end()) return it->second(req);
    for (const auto& [prefix, h] : *prefixes)
      if (req.Path.starts_with(prefix)) return h(req);
    return http::Response::Text(404, "404 page not found");
  };
}

void ReloadableHandler::Set(http::Handler handler) {
  current_.store(std::make_shared<const http::Handler>(std::move(handler)));
}

http::Response ReloadableHandler::Handle(http::Request& req) const {
  // Loaded once into a local shared pointer, which keeps this handler alive until the request ends
  // even if Set replaces it meanwhile.
  auto h = current_.load();
  if (!h) return http::Response::Text(503, "server is still starting up");
  return (*h)(req);
}

}  // namespace velmo::server
