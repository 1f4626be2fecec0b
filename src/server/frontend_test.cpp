/*
 * Drives the front end's router in process: the tests build a handler, pass it hand-made requests
 * and check status, headers and body, with no socket involved. Authentication runs through a stub
 * verifier wrapped for tunnel identities, and the whoami tool writes the caller's identity into a
 * string owned by the test, which shows who a call ran as. Tool calls follow a fixed order: an
 * initialize request first, then the call with the Mcp-Session-Id from its answer.
 */
#include "server/frontend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/server.h"

namespace velmo::server {
namespace {

// A verifier that knows one token.
Result<mcp::TokenInfo> knownToken(const Context&, const std::string& token, const http::Request&) {
  // The stale and forever tokens verify successfully here, one with an expiry a second past and
  // one with none, so their 401 answers must come from the front end's own expiry check.
  if (token == "good") return mcp::TokenInfo{"bob", {}, now() + std::chrono::hours(1)};
  if (token == "stale") return mcp::TokenInfo{"bob", {}, now() - std::chrono::seconds(1)};
  if (token == "forever") return mcp::TokenInfo{"bob", {}, std::nullopt};
  // A failure without the kind kInvalidToken or kForbidden stands for a broken lookup, which
  // HeaderForms expects as 500.
  if (token == "broken") return Fail("api key lookup failed: database is locked");
  return Fail(Error("invalid token: unknown api key", ErrorKind::kInvalidToken));
}

// The handler keeps the raw pointer, so the string must outlive the handlers built from these
// endpoints. The empty path makes the endpoint serve at /mcp/sales, derived from its ID.
std::vector<MCPEndpoint> endpoints(std::string* seenIdentity) {
  tools::Definition whoami;
  whoami.Tool = {"whoami", "", {{"type", "object"}}};
  whoami.Handler = [seenIdentity](const Context&, const mcp::CallToolRequest& r) -> Result<mcp::CallToolResult> {
    *seenIdentity = r.Extra.Token ? r.Extra.Token->UserID : "";
    return mcp::CallToolResult{};
  };
  return {{"sales", "", {whoami}}};
}

http::Request post(const std::string& path, const std::string& body, const std::string& auth = "",
                   const std::string& session = "") {
  http::Request req;
  req.Method = "POST";
  req.Path = path;
  req.Host = "127.0.0.1:8080";
  req.Body = body;
  req.Header.Add("Content-Type", "application/json");
  if (!auth.empty()) req.Header.Add("Authorization", auth);
  if (!session.empty()) req.Header.Add("Mcp-Session-Id", session);
  return req;
}

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kCall = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})";

// Each row sends the same initialize request with another Authorization value. The scheme matches
// in either case and may be followed by several spaces, but a missing or second word after it
// counts as no token. The relay marker is refused because these requests carry no tunnel identity.
TEST(Bearer, HeaderForms) {
  std::string seen;
  auto handler = NewMultiHandler(endpoints(&seen), {}, withTunnelIdentityVerifier(knownToken));
  struct Case {
    std::string auth;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, "no bearer token\n"},
      {"Basic abc", 401, "no bearer token\n"},
      {"Bearer", 401, "no bearer token\n"},
      {"Bearer a b", 401, "no bearer token\n"},
      {"Bearer nope", 401, "invalid token: unknown api key\n"},
      {"Bearer broken", 500, "api key lookup failed: database is locked\n"},
      {"Bearer stale", 401, "token expired\n"},
      {"Bearer forever", 401, "token missing expiration\n"},
      {std::string("Bearer ") + kRelayMarker, 401, "invalid token: tunnel identity is not trusted\n"},
      {"bearer good", 200, ""},
      {"BEARER   good", 200, ""},
  };
  for (const auto& c : cases) {
    auto req = post("/mcp/sales", kInit, c.auth);
    auto res = handler(req);
    EXPECT_EQ(res.Status, c.status) << c.auth;
    if (c.status != 200) {
      EXPECT_EQ(res.Body, c.body) << c.auth;
      EXPECT_EQ(res.Header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header.Get("X-Content-Type-Options"), "nosniff");
      // The challenge joins the request's Host, the well-known prefix and the endpoint path, so it
      // changes with the Host that post sets.
      if (c.status == 401) {
        EXPECT_EQ(res.Header.Get("WWW-Authenticate"),
                  R"(Bearer resource_metadata="http://127.0.0.1:8080/.well-known/oauth-protected-resource/mcp/sales")");
      }
    }
  }
}

TEST(Bearer, ProtectedResourceMetadata) {
  std::string seen;
  auto handler = NewMultiHandler(endpoints(&seen), {}, withTunnelIdentityVerifier(knownToken),
                                 {{"https://login.example.test/realms/shop"}});
  http::Request req;
  req.Method = "GET";
  req.Path = "/.well-known/oauth-protected-resource/mcp/sales";
  req.Host = "mcp.example.test";
  auto res = handler(req);  // no token needed to learn how to get one
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto doc = nlohmann::json::parse(res.Body);
  EXPECT_EQ(doc["resource"], "http://mcp.example.test/mcp/sales");
  EXPECT_EQ(doc["authorization_servers"], nlohmann::json({"https://login.example.test/realms/shop"}));

  // A Host header that is not a plain host name is never repeated back.
  auto bad = post("/mcp/sales", kInit);
  // The quotes would end the quoted resource_metadata value early and add a parameter of the
  // sender's choosing, so the header is left out while the 401 stays.
  bad.Host = "evil\" x=\"y";
  auto refused = handler(bad);
  EXPECT_EQ(refused.Status, 401);
  EXPECT_FALSE(refused.Header.Has("WWW-Authenticate"));

  // Without authentication there is nothing to sign in to.
  auto open = NewMultiHandler(endpoints(&seen), {}, nullptr);
  EXPECT_EQ(open(req).Status, 404);
}

TEST(Bearer, IdentityReachesTools) {
  // Starts as a value no caller has, so a tool that did not run can't pass for an identity.
  std::string seen = "unset";
  auto handler = NewMultiHandler(endpoints(&seen), {}, withTunnelIdentityVerifier(knownToken));
  auto init = post("/mcp/sales", kInit, "Bearer good");
  std::string sid = handler(init).Header.Get("Mcp-Session-Id");
  auto call = post("/mcp/sales", kCall, "Bearer good", sid);
  EXPECT_EQ(handler(call).Status, 200);
  EXPECT_EQ(seen, "bob");

  // The relay marker counts only with an in-process tunnel identity; alice gets a session of
  // her own (bob's is not hers).
  auto relayed = post("/mcp/sales", kCall, std::string("Bearer ") + kRelayMarker, sid);
  SetTunnelIdentity(relayed, {"alice", {"mcp"}});
  // 404 rather than 401: alice's identity is accepted, but bob's session id does not exist for
  // her.
  EXPECT_EQ(handler(relayed).Status, 404);
  auto aliceInit = post("/mcp/sales", kInit, std::string("Bearer ") + kRelayMarker);
  SetTunnelIdentity(aliceInit, {"alice", {"mcp"}});
  std::string aliceSession = handler(aliceInit).Header.Get("Mcp-Session-Id");
  // post builds a fresh request without an identity, so alice's has to be attached again.
  relayed = post("/mcp/sales", kCall, std::string("Bearer ") + kRelayMarker, aliceSession);
  SetTunnelIdentity(relayed, {"alice", {"mcp"}});
  EXPECT_EQ(handler(relayed).Status, 200);
  EXPECT_EQ(seen, "alice");
  auto emptySubject = post("/mcp/sales", kCall, std::string("Bearer ") + kRelayMarker, sid);
  SetTunnelIdentity(emptySubject, {"", {}});
  EXPECT_EQ(handler(emptySubject).Status, 401);
}

TEST(Router, PathsAndAuthOff) {
  std::string seen = "unset";
  auto eps = endpoints(&seen);
  std::vector<Route> routes = {
      {"/auth/config", false, [](http::Request&) { return http::Response::JSON(200, "{}"); }},
      {"/reports/summary", true, [](http::Request&) { return http::Response::JSON(200, "{}"); }},
      {"/portal/", false, [](http::Request& r) { return http::Response::Text(200, r.Path); }},
  };
  auto handler = NewMultiHandler(eps, routes, withTunnelIdentityVerifier(knownToken));
  // /portal/ ends in a slash and so serves what lies below it, with /portal redirected; /mcp/sales
  // is matched exactly, so a trailing slash gives 404. /reports/summary is behind the bearer check
  // and gets no token, hence 401.
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/auth/config", 200}, {"/reports/summary", 401}, {"/portal/app.js", 200},
               {"/portal", 301},      {"/mcp/sales/", 404},      {"/nothing", 404}};
  for (const auto& c : cases) {
    auto req = post(c.path, "{}");
    EXPECT_EQ(handler(req).Status, c.status) << c.path;
  }

  // Authentication off: no token needed and tools see an empty identity.
  auto open = NewMultiHandler(endpoints(&seen), {}, nullptr);
  auto init = post("/mcp/sales", kInit);
  std::string sid = open(init).Header.Get("Mcp-Session-Id");
  auto call = post("/mcp/sales", kCall, "", sid);
  EXPECT_EQ(open(call).Status, 200);
  // The string still held "unset" before this call, so an empty value shows that the tool ran and
  // saw no token.
  EXPECT_EQ(seen, "");

  auto none = NewMultiHandler({}, {}, nullptr);
  auto def = post("/mcp/default", kInit);
  EXPECT_EQ(none(def).Status, 200);
}

TEST(ReloadableHandler, StartingThenSwapped) {
  ReloadableHandler h;
  http::Request req;
  auto res = h.Handle(req);
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, "server is still starting up\n");
  h.Set([](http::Request&) { return http::Response::Text(200, "one"); });
  EXPECT_EQ(h.Handle(req).Body, "one\n");
  h.Set([](http::Request&) { return http::Response::Text(200, "two"); });
  EXPECT_EQ(h.Handle(req).Body, "two\n");
}

}  // namespace
}  // namespace velmo::server
