#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mcp/server.h"
#include "server/frontend.h"
#include "support/fake_edge.h"
#include "tunnel/frames.h"
#include "tunnel/tls.h"

namespace velmo::tunnel {
namespace {

using testing::Frame;

Frame requestFrame(const std::string& connector, const std::string& subject, const std::string& body = "{}") {
  Frame f;
  f.set_kind(v1::FRAME_KIND_MCP_REQUEST);
  f.set_request_id("r-1");
  f.set_connector_id(connector);
  f.set_payload(body);
  if (!subject.empty()) {
    f.mutable_caller()->set_subject(subject);
    f.mutable_caller()->add_scopes("mcp");
    f.mutable_caller()->add_scopes("read");
  }
  return f;
}

TunnelClient client(int maxConcurrent = 0) {
  TunnelClient::Settings s;
  s.AgentID = "agent-7";
  s.ConnectorPaths = {{"shop", "/mcp/shop"}, {"blank", ""}};
  s.MaxConcurrent = maxConcurrent;
  return TunnelClient(s);
}

TEST(ErrorPayloads, HaveTheirExactLengths) {
  EXPECT_EQ(kConnectorNotConfigured.size(), 39u);
  EXPECT_EQ(kCallerRequired.size(), 47u);
  EXPECT_EQ(kResponseUnreadable.size(), 44u);
  EXPECT_EQ(kResponseTooLarge.size(), 52u);
  EXPECT_EQ(kConcurrencyLimit.size(), 43u);
}

TEST(Handle, ErrorFrames) {
  Frame emptySubject = requestFrame("shop", "alice");
  emptySubject.mutable_caller()->set_subject("");
  struct Case {
    std::string name;
    Frame request;
    size_t bodyBytes;  // what the handler answers with
    bool throws;
    int status;
    std::string_view payload;
    bool connectorSet;
    bool handlerCalled;
  } cases[] = {
      {"unknown connector", requestFrame("nope", "alice"), 2, false, 404, kConnectorNotConfigured, false, false},
      {"connector without a path", requestFrame("blank", "alice"), 2, false, 404, kConnectorNotConfigured, false,
       false},
      {"no caller", requestFrame("shop", ""), 2, false, 401, kCallerRequired, true, false},
      {"caller without a subject", emptySubject, 2, false, 401, kCallerRequired, true, false},
      {"body one byte over the limit", requestFrame("shop", "alice"), kMaxResponseBody + 1, false, 502,
       kResponseTooLarge, true, true},
      {"handler that throws", requestFrame("shop", "alice"), 2, true, 502, kResponseUnreadable, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto handler = [&](http::Request&) {
      called = true;
      if (c.throws) throw std::runtime_error("boom");
      http::Response r;
      r.Body.assign(c.bodyBytes, 'x');
      return r;
    };
    Frame out = client().handle(handler, c.request);
    EXPECT_EQ(out.kind(), v1::FRAME_KIND_ERROR);
    EXPECT_EQ(out.agent_id(), "agent-7");
    EXPECT_EQ(out.request_id(), "r-1");
    EXPECT_EQ(out.http_status(), c.status);
    EXPECT_EQ(out.payload(), c.payload);
    EXPECT_EQ(out.connector_id(), c.connectorSet ? c.request.connector_id() : "");
    EXPECT_EQ(out.headers_size(), 0);
    EXPECT_EQ(called, c.handlerCalled);
  }
}

TEST(Handle, BodyOfExactlyTheLimitTravels) {
  auto handler = [](http::Request&) {
    http::Response r;
    r.Body.assign(kMaxResponseBody, 'x');
    return r;
  };
  Frame out = client().handle(handler, requestFrame("shop", "alice"));
  EXPECT_EQ(out.kind(), v1::FRAME_KIND_MCP_RESPONSE);
  EXPECT_EQ(out.payload().size(), 8388608u);
  EXPECT_LE(out.ByteSizeLong(), kMaxMessageBytes);
}

TEST(Handle, BuildsTheInProcessRequest) {
  Frame in = requestFrame("shop", "alice", R"({"jsonrpc":"2.0"})");
  in.set_http_method("DELETE");
  for (auto [name, value] : {std::pair{"accept", "application/json"}, std::pair{"x-trace", "1"},
                             std::pair{"X-TRACE", "2"}, std::pair{"authorization", "Bearer stolen"},
                             std::pair{"x-velmo-request-id", "forged"}, std::pair{"odd name", "kept"}}) {
    auto* h = in.add_headers();
    h->set_name(name);
    h->set_value(value);
  }
  http::Request seen;
  std::optional<mcp::TokenInfo> identity;
  auto verifier = server::withTunnelIdentityVerifier(
      [](const Context&, const std::string&, const http::Request&) -> Result<mcp::TokenInfo> {
        return Fail(Error("invalid token", ErrorKind::kInvalidToken));
      });
  auto handler = [&](http::Request& req) {
    seen = req;
    auto info = verifier(req.Ctx, std::string(server::kRelayMarker), req);
    if (info) identity = *info;
    http::Response r;
    r.Status = 202;
    r.Header.Add("content-type", "text/event-stream");
    r.Header.Add("Mcp-Session-Id", "s-1");
    r.Header.Add("Set-Cookie", "a=b");
    r.Header.Add("Cache-Control", "no-cache");
    r.Header.Add("Cache-Control", "no-store");
    r.Body = "ok";
    return r;
  };
  Frame out = client().handle(handler, in);

  EXPECT_EQ(seen.Method, "DELETE");
  EXPECT_EQ(seen.Path, "/mcp/shop");
  EXPECT_EQ(seen.Target, "/mcp/shop");
  EXPECT_EQ(seen.Query, "");
  EXPECT_EQ(seen.Body, R"({"jsonrpc":"2.0"})");
  EXPECT_EQ(seen.Header.Values("X-Trace"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.Header.Values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + server::kRelayMarker});
  EXPECT_EQ(seen.Header.Values("X-Velmo-Request-ID"), std::vector<std::string>{"r-1"});
  EXPECT_EQ(seen.Header.Get("odd name"), "kept");
  EXPECT_FALSE(seen.Ctx.Deadline().has_value());
  EXPECT_TRUE(mcp::IsInProcess(seen));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->UserID, "alice");
  EXPECT_EQ(identity->Scopes, (std::vector<std::string>{"mcp", "read"}));

  EXPECT_EQ(out.kind(), v1::FRAME_KIND_MCP_RESPONSE);
  EXPECT_EQ(out.http_status(), 202);
  EXPECT_EQ(out.payload(), "ok");
  EXPECT_EQ(out.connector_id(), "shop");
  EXPECT_GT(out.sent_unix_milli(), 0);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : out.headers()) headers.emplace_back(h.name(), h.value());
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/event-stream"},
                                                                       {"Mcp-Session-Id", "s-1"},
                                                                       {"Cache-Control", "no-cache"},
                                                                       {"Cache-Control", "no-store"}}));
}

TEST(Handle, MethodDefaultsToPost) {
  std::string method;
  client().handle(
      [&](http::Request& r) {
        method = r.Method;
        return http::Response{};
      },
      requestFrame("shop", "alice"));
  EXPECT_EQ(method, "POST");
}

// Relayed requests go through the real front end: the Host and Origin checks that guard the
// listener do not refuse them, with authentication on or off, and the tools see the caller.
TEST(Handle, RelayedRequestsPassTheFrontEnd) {
  for (bool auth : {true, false}) {
    SCOPED_TRACE(auth ? "authentication on" : "authentication off");
    std::string seenIdentity = "unset";
    tools::Definition whoami;
    whoami.Tool = {"whoami", "", {{"type", "object"}}};
    whoami.Handler = [&](const Context&, const mcp::CallToolRequest& r) -> Result<mcp::CallToolResult> {
      seenIdentity = r.Extra.Token ? r.Extra.Token->UserID : "";
      return mcp::CallToolResult{};
    };
    server::TokenVerifier verifier;
    if (auth)
      verifier = server::withTunnelIdentityVerifier(
          [](const Context&, const std::string&, const http::Request&) -> Result<mcp::TokenInfo> {
            return Fail(Error("invalid token: unknown api key", ErrorKind::kInvalidToken));
          });
    auto handler = server::NewMultiHandler({{"shop", "/mcp/shop", {whoami}}}, {}, verifier);
    TunnelClient tc = client();

    Frame init = requestFrame(
        "shop", "alice", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    for (auto [name, value] : {std::pair{"Content-Type", "application/json"}, std::pair{"Host", "edge.example.com"},
                               std::pair{"Origin", "https://agents.example.com"}}) {
      auto* h = init.add_headers();
      h->set_name(name);
      h->set_value(value);
    }
    Frame opened = tc.handle(handler, init);
    ASSERT_EQ(opened.http_status(), 200) << opened.payload();
    std::string session = testing::frameHeader(opened, "Mcp-Session-Id");
    ASSERT_FALSE(session.empty());

    Frame call = init;
    call.set_payload(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
    auto* sid = call.add_headers();
    sid->set_name("mcp-session-id");
    sid->set_value(session);
    Frame answered = tc.handle(handler, call);
    EXPECT_EQ(answered.http_status(), 200) << answered.payload();
    EXPECT_EQ(seenIdentity, auth ? "alice" : "");

    if (auth) {
      // The same marker from the network carries no tunnel identity.
      http::Request network;
      network.Method = "POST";
      network.Path = "/mcp/shop";
      network.Host = "127.0.0.1:8080";
      network.Body = init.payload();
      network.Header.Add("Content-Type", "application/json");
      network.Header.Add("Authorization", std::string("Bearer ") + server::kRelayMarker);
      http::Response refused = handler(network);
      EXPECT_EQ(refused.Status, 401);
      EXPECT_EQ(refused.Body, "invalid token: tunnel identity is not trusted\n");
    }
  }
}

TEST(ResponseHeaders, KeepsOnlyTheRelayedNames) {
  Headers h;
  for (auto [name, value] :
       {std::pair{"content-type", "application/json"}, std::pair{"MCP-SESSION-ID", "s"},
        std::pair{"mcp-protocol-version", "2025-06-18"}, std::pair{"Cache-Control", "no-cache"},
        std::pair{"Cache-Control", "no-transform"}, std::pair{"Set-Cookie", "x"}, std::pair{"Content-Length", "3"},
        std::pair{"X-Content-Type-Options", "nosniff"}, std::pair{"Mcp-Session", "near miss"}})
    h.Add(name, value);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : responseHeaders(h)) got.emplace_back(e.name(), e.value());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                   {"Mcp-Session-Id", "s"},
                                                                   {"Mcp-Protocol-Version", "2025-06-18"},
                                                                   {"Cache-Control", "no-cache"},
                                                                   {"Cache-Control", "no-transform"}}));
}

TEST(CanonicalHeaderKey, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"MCP-SESSION-ID", "Mcp-Session-Id"},
      {"x-velmo-request-id", "X-Velmo-Request-Id"},
      {"accept", "Accept"},
      {"with space", "with space"},
      {"colon:name", "colon:name"},
      {"", ""},
      {"-x", "-X"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Backoff, DoublesUntilThirtyTwoSeconds) {
  std::vector<int64_t> waits;
  Duration w = std::chrono::seconds(1);
  for (int i = 0; i < 8; ++i, w = nextBackoff(w))
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32, 32}));
}

TEST(RegisterFrame, FreshUuidAndTime) {
  Frame a = registerFrame("agent-7", newUUID()), b = registerFrame("agent-7", newUUID());
  EXPECT_EQ(a.kind(), v1::FRAME_KIND_REGISTER);
  EXPECT_EQ(a.agent_id(), "agent-7");
  EXPECT_NE(a.session_id(), b.session_id());
  ASSERT_EQ(a.session_id().size(), 36u);
  EXPECT_EQ(a.session_id()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.session_id()[19]), std::string::npos);
  EXPECT_NEAR(static_cast<double>(a.sent_unix_milli()), static_cast<double>(unixMilliNow()), 5000.0);
}

TEST(SendQueue, ControlFramesPassAFullResponseLane) {
  SendQueue q(2);
  Frame response;
  response.set_kind(v1::FRAME_KIND_MCP_RESPONSE);
  ASSERT_TRUE(q.Put(response, SendQueue::Lane::kResponse));
  ASSERT_TRUE(q.Put(response, SendQueue::Lane::kResponse));
  // The response lane is full; a third response waits, a pong does not.
  std::atomic<bool> thirdIn{false};
  std::thread third([&] { thirdIn = q.Put(response, SendQueue::Lane::kResponse); });
  ASSERT_TRUE(q.Put(pongFrame("a"), SendQueue::Lane::kControl));
  EXPECT_EQ(q.Take()->kind(), v1::FRAME_KIND_PONG);
  EXPECT_EQ(q.Take()->kind(), v1::FRAME_KIND_MCP_RESPONSE);  // makes room for the third
  third.join();
  EXPECT_TRUE(thirdIn);
  q.Close();
  EXPECT_FALSE(q.Take().has_value());
  EXPECT_FALSE(q.Put(response, SendQueue::Lane::kControl));
}

TEST(EdgeURL, Forms) {
  struct Case {
    std::string url, target, serverName, port, error;
  } cases[] = {
      {"edge.example.com", "edge.example.com", "edge.example.com", "443", ""},
      {"edge.example.com:8443", "edge.example.com:8443", "edge.example.com", "8443", ""},
      {"https://edge.example.com:8443/tunnel?x=1", "edge.example.com:8443", "edge.example.com", "8443", ""},
      {"grpcs://user@edge.example.com", "edge.example.com", "edge.example.com", "443", ""},
      {"[::1]:9000", "[::1]:9000", "::1", "9000", ""},
      {"https://[::1]", "[::1]", "::1", "443", ""},
      {"", "", "", "", "invalid edge URL \"\""},
      {"https://", "", "", "", "invalid edge URL \"https://\""},
      {":443", "", "", "", "invalid edge URL \":443\""},
      {"edge.example.com:http", "", "", "", "invalid edge URL \"edge.example.com:http\""},
      {"edge.example.com:70000", "", "", "", "invalid edge URL \"edge.example.com:70000\""},
      {"[::1:9000", "", "", "", "invalid edge URL \"[::1:9000\""},
      {"edge example.com", "", "", "", "invalid edge URL \"edge example.com\""},
  };
  for (const auto& c : cases) {
    auto got = parseEdgeURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->Target, c.target) << c.url;
    EXPECT_EQ(got->ServerName, c.serverName) << c.url;
    EXPECT_EQ(got->Port, c.port) << c.url;
  }
}

TEST(TlsConfig, RefusesBadMaterial) {
  testing::TempDir dir;
  auto pki = testing::EdgePki::Make(dir);
  ASSERT_EQ(pki.error, "");
  struct Case {
    std::string name, url, cert, key, ca, prefix;
  } cases[] = {
      {"no certificate", "edge:443", "", pki.AgentKeyPEM, pki.CaPEM, "loading agent tunnel certificate: "},
      {"key of another certificate", "edge:443", pki.AgentCertPEM, pki.StrangerKeyPEM, pki.CaPEM,
       "loading agent tunnel certificate: private key does not match"},
      {"garbage key", "edge:443", pki.AgentCertPEM, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       pki.CaPEM, "loading agent tunnel certificate: no private key"},
      {"no CA", "edge:443", pki.AgentCertPEM, pki.AgentKeyPEM, "not a certificate", "loading agent tunnel CA"},
      {"bad URL", "https://", pki.AgentCertPEM, pki.AgentKeyPEM, pki.CaPEM, "invalid edge URL \"https://\""},
  };
  for (const auto& c : cases) {
    TunnelClient::Settings s;
    s.EdgeURL = c.url;
    s.CertificatePEM = c.cert;
    s.PrivateKeyPEM = c.key;
    s.CACertificatePEM = c.ca;
    auto got = TunnelClient(s).tlsConfig();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.name << ": " << got.error().message();
  }
  TunnelClient::Settings good;
  good.EdgeURL = "edge.example.com:8443";
  good.CertificatePEM = pki.AgentCertPEM;
  good.PrivateKeyPEM = pki.AgentKeyPEM;
  good.CACertificatePEM = pki.CaPEM + pki.StrangerCaPEM;
  auto cfg = TunnelClient(good).tlsConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Edge.Target, "edge.example.com:8443");
  EXPECT_EQ(cfg->Edge.ServerName, "edge.example.com");
}

}  // namespace
}  // namespace velmo::tunnel
