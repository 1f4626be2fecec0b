/*
 * Exercises the MCP server by passing hand-built requests straight to the HTTP transport's Handle
 * and checking status, headers and JSON. One fixture covers both shapes of the protocol: the older
 * revisions, where initialize returns a session id that later requests send back, and the
 * stateless one, where each request names its version and client in its own body. The fixture's
 * echo tool saves the request it received, which is how tests see what reached a handler. Later
 * tests use a transport opened without authentication, the Server alone, and a paged catalogue
 * filtered by caller.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "mcp/wire.h"

namespace velmo::mcp {
namespace {

// Each test gets a new fixture, so sessions and the recorded call never carry over between tests.
// Within a test the order counts: identity must be set before initialize, because the session is
// bound to the caller that opens it.
class StreamableHTTPTest : public ::testing::Test {
 protected:
  StreamableHTTPTest() {
    auto server = std::make_shared<Server>("velmo-sales", "0.1.0");
    // Tools are listed in the order they are added, so echo is expected at index 0 of tools/list.
    server->AddTool({"echo", "Echoes who called.", {{"type", "object"}}},
                    [this](const Context&, const CallToolRequest& r) -> Result<CallToolResult> {
                      last = r;
                      CallToolResult res;
                      res.Text.push_back("hi");
                      res.StructuredJSON = R"({"ok":true})";
                      return res;
                    });
    // A handler that returns Fail is not a tool result with isError set: the caller gets JSON-RPC
    // error -32603 under status 200, which MalformedMessages checks.
    server->AddTool({"broken", "", {{"type", "object"}}},
                    [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
                      return Fail("marshaling result: boom");
                    });
    transport = std::make_unique<StreamableHTTP>(server);
  }

  // The default Accept takes both JSON and SSE, so a successful answer may arrive as an event
  // stream; read it through message(). An empty session or accept leaves that header out
  // altogether instead of sending it empty.
  http::Response send(const std::string& method, const std::string& body, const std::string& session = "",
                      const std::string& accept = "application/json, text/event-stream",
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::Request req;
    req.Method = method;
    req.Path = "/mcp/sales";
    req.Host = "127.0.0.1:8080";
    req.Body = body;
    req.Header.Add("Content-Type", "application/json");
    if (!accept.empty()) req.Header.Add("Accept", accept);
    if (!session.empty()) req.Header.Add("Mcp-Session-Id", session);
    for (auto& [k, v] : extra) req.Header.Add(k, v);
    // Does the work of the bearer check in front of the transport: the identity is put on the
    // request as already verified.
    if (!identity.empty()) SetTokenInfo(req, TokenInfo{identity, {}});
    return transport->Handle(req);
  }

  // The JSON-RPC message of a response, whether sent as SSE or as JSON.
  static nlohmann::json message(const http::Response& r) {
    std::string body = r.Body;
    // Expects exactly one event. Everything after the prefix is parsed as one JSON text, where the
    // blank line ending the event counts as whitespace; a second event would make parse throw.
    if (r.Header.Get("Content-Type") == "text/event-stream") {
      EXPECT_TRUE(body.starts_with("event: message\ndata: "));
      body = body.substr(std::string("event: message\ndata: ").size());
    }
    return nlohmann::json::parse(body);
  }

  // Opens a session under the current identity and returns its id. The client name and version
  // sent here are what a later tools/call finds in last.Client. The status check does not stop the
  // test, so after a refusal the caller goes on with whatever the header lookup gave.
  std::string initialize(const std::string& version = "2025-06-18") {
    auto r = send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                              R"(","capabilities":{},"clientInfo":{"name":"probe","version":"9.1"}}})");
    EXPECT_EQ(r.Status, 200);
    return r.Header.Get("Mcp-Session-Id");
  }

  std::unique_ptr<StreamableHTTP> transport;
  CallToolRequest last;
  std::string identity;  // the verified caller of the next requests; empty: no token
};

TEST_F(StreamableHTTPTest, InitializeNegotiatesAndOpensSession) {
  auto r = send("POST", R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
                "", "application/json");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
  // 16 random bytes written as two hex digits each.
  EXPECT_EQ(r.Header.Get("Mcp-Session-Id").size(), 32u);
  EXPECT_EQ(message(r), nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-03-26",
    "capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"velmo-sales","version":"0.1.0"}}})"));
  // A version the server does not know is not an error in initialize: the answer offers
  // 2025-11-25, the newest revision that uses sessions. 2026-07-28 is not offered, since it works
  // without initialize.
  auto unknown =
      send("POST", R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(message(unknown)["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(unknown.Header.Get("Content-Type"), "text/event-stream");
}

TEST_F(StreamableHTTPTest, SessionRules) {
  std::string sid = initialize();
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  // A missing id (400) and an unknown one (404) must stay distinct. The session was opened with
  // 2025-06-18, yet a header naming 2025-03-26 passes: the version header has to be a supported
  // revision, not the negotiated one. An Origin is accepted when it matches the request's own
  // Host.
  struct Case {
    std::string name, session;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
  } cases[] = {
      {"no session", "", {}, 400},
      {"unknown session", "deadbeef", {}, 404},
      {"good", sid, {}, 200},
      {"any supported version", sid, {{"Mcp-Protocol-Version", "2025-03-26"}}, 200},
      {"unsupported version", sid, {{"Mcp-Protocol-Version", "2020-01-01"}}, 400},
      {"foreign origin", sid, {{"Origin", "https://evil.example"}}, 403},
      {"own origin", sid, {{"Origin", "http://127.0.0.1:8080"}}, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send("POST", list, c.session, "application/json", c.extra).Status, c.status) << c.name;

  // A message without an id is a notification, so it is acknowledged with 202. The order of these
  // four requests matters: sid must stay alive until the DELETE, and the last one shows that it is
  // gone.
  EXPECT_EQ(send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid).Status, 202);
  EXPECT_EQ(send("GET", "", sid).Status, 405);
  EXPECT_EQ(send("DELETE", "", sid).Status, 200);
  EXPECT_EQ(send("POST", list, sid).Status, 404);  // ended
}

TEST_F(StreamableHTTPTest, MalformedMessages) {
  std::string sid = initialize();
  // The status tells two groups apart. A body that is no valid JSON-RPC request gets 400, and an
  // array counts as that too. A valid request that fails later, through an unknown method or tool,
  // arguments that are not an object or a failing handler, gets 200 with an error object.
  struct Case {
    std::string body;
    int status, code;
  } cases[] = {
      {"{not json", 400, -32700},
      {"[1,2]", 400, -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":1,"id":1,"method":"ping"})", 400, -32600},  // not a string: no exception, no 500
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200, -32601},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"broken"}})", 200, -32603},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.body, sid);
    EXPECT_EQ(r.Status, c.status) << c.body;
    // Indexing a missing key in this temporary yields null, so an answer without an error fails
    // the comparison instead of throwing.
    EXPECT_EQ(message(r)["error"]["code"], c.code) << c.body;
  }
}

TEST_F(StreamableHTTPTest, ToolsListAndCallCarryClientAndToken) {
  identity = "alice";
  std::string sid = initialize();
  auto list = message(send("POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", sid));
  ASSERT_EQ(list["result"]["tools"].size(), 2u);
  EXPECT_EQ(
      list["result"]["tools"][0],
      nlohmann::json::parse(R"({"name":"echo","description":"Echoes who called.","inputSchema":{"type":"object"}})"));
  EXPECT_EQ(message(send("POST", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", sid)),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));

  auto call =
      send("POST", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})",
           sid, "application/json, text/event-stream", {{"X-Velmo-Request-ID", "req-1"}});
  EXPECT_EQ(message(call),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"hi"}],
    "structuredContent":{"ok":true},"isError":false}})"));
  // Nothing in the tools/call body names the client: name and version come from initialize by way
  // of the session, while the header checked below belongs to this one call.
  ASSERT_TRUE(last.Client);
  EXPECT_EQ(last.Client->Name, "probe");
  EXPECT_EQ(last.Client->Version, "9.1");
  ASSERT_TRUE(last.Extra.Token);
  EXPECT_EQ(last.Extra.Token->UserID, "alice");
  // Sent as X-Velmo-Request-ID and looked up in lower case, so this also checks that header lookup
  // ignores case.
  EXPECT_EQ(last.Extra.Header.Get("x-velmo-request-id"), "req-1");
  EXPECT_EQ(*last.Arguments, nlohmann::json({{"x", 1}}));
}

// A session belongs to the identity that opened it: another caller (or one without a token)
// finds no such session, and cannot end it either.
TEST_F(StreamableHTTPTest, SessionsAreBoundToTheirIdentity) {
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  identity = "alice";
  std::string sid = initialize();
  // The empty identity matters as much as the other name: a request without a token must not reach
  // a session that has an owner. The answer is the same 404 an unknown id gets, so it does not
  // reveal that the session exists.
  for (std::string other : {"mallory", ""}) {
    identity = other;
    auto r = send("POST", list, sid);
    EXPECT_EQ(r.Status, 404) << other;
    EXPECT_EQ(message(r)["error"]["message"], "Session not found") << other;
    EXPECT_EQ(send("DELETE", "", sid).Status, 404) << other;
  }
  // The refused attempts must leave the session untouched, so its owner can still use it and then
  // end it.
  identity = "alice";
  EXPECT_EQ(send("POST", list, sid).Status, 200);
  EXPECT_EQ(send("DELETE", "", sid).Status, 200);
}

// Client JSON that would be copied or freed by deep recursion is refused before a tree exists;
// depths an honest client uses pass.
TEST_F(StreamableHTTPTest, DeepNestingIsRefusedBeforeParsing) {
  std::string sid = initialize();
  // Three objects surround the arrays, so the total nesting is depth + 3: nested(60) reaches 63
  // and stays within the limit of 64, while nested(200000) is far beyond it.
  auto nested = [](size_t depth) {
    return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  for (std::string session : {std::string(), sid}) {  // no session needed to reach the parser
    // A missing session also gives 400, so the status alone would not show which check ran first.
    // The parse error code and message do.
    auto r = send("POST", nested(200000), session);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(message(r)["error"]["code"], -32700);
    EXPECT_EQ(message(r)["error"]["message"], "Parse error: JSON nesting deeper than 64 levels");
  }
  auto ok = send("POST", nested(60), sid);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_FALSE(message(ok).contains("error"));
  // Brackets inside strings are text, not nesting.
  auto text = send("POST",
                   R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
                       std::string(1000, '[') + R"("}}})",
                   sid);
  EXPECT_FALSE(message(text).contains("error"));
}

TEST_F(StreamableHTTPTest, ClientInfoIsCappedBeforeItIsKept) {
  // The name is 1 MiB long, and bytes 255 and 256, counted from zero, hold the two halves of one
  // character. Keeping 256 bytes would take only its first half, so the cut has to step back to
  // 255. The version has no such character and is cut from 300 to exactly 256.
  std::string longName(1 << 20, 'n');
  longName.replace(255, 2, "\u00e9");  // a two-byte character across the 256-byte cut
  auto r = send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",
    "capabilities":{},"clientInfo":{"name":")" +
                            longName + R"(","version":")" + std::string(300, 'v') + R"("}}})");
  std::string sid = r.Header.Get("Mcp-Session-Id");
  // The response is ignored: this call only makes echo record the client info that the session
  // kept.
  send("POST", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})", sid);
  ASSERT_TRUE(last.Client);
  EXPECT_EQ(last.Client->Name, std::string(255, 'n'));  // the cut never splits a character
  EXPECT_EQ(last.Client->Version, std::string(256, 'v'));
}

// A request in the stateless shape, with its headers derived from the body unless overridden.
struct Stateless {
  std::string method = "tools/call";
  std::string version = "2026-07-28";
  nlohmann::json params = {{"name", "echo"}, {"arguments", nlohmann::json::object()}};
  std::vector<std::pair<std::string, std::string>> headers;  // replace the derived ones by name
  bool withMeta = true;

  // Adds _meta to a copy, so params stays as the test wrote it and allHeaders derives from the
  // same values. The fixed id 7 is what the tests look for in answers and refusals.
  std::string body() const {
    nlohmann::json p = params;
    if (withMeta)
      p["_meta"] = {{"io.modelcontextprotocol/protocolVersion", version},
                    {"io.modelcontextprotocol/clientInfo", {{"name", "modern"}, {"version", "2.0"}}},
                    {"io.modelcontextprotocol/clientCapabilities", nlohmann::json::object()}};
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", p}}.dump();
  }
  std::vector<std::pair<std::string, std::string>> allHeaders() const {
    // A map lets an override replace the derived header instead of travelling beside it. Its keys
    // are compared with their case, so an override must be spelled exactly as here; "mcp-method"
    // would be sent in addition to "Mcp-Method".
    std::map<std::string, std::string> h = {{"MCP-Protocol-Version", version}, {"Mcp-Method", method}};
    // Derived only when params holds a string name, so tools/list and server/discover with empty
    // params go out without Mcp-Name.
    if (params.contains("name") && params["name"].is_string()) h["Mcp-Name"] = params["name"];
    for (const auto& [k, v] : headers) {
      // This marker drops the header entirely, which is a different case from sending it with an
      // empty value.
      if (v == "<none>")
        h.erase(k);
      else
        h[k] = v;
    }
    return {h.begin(), h.end()};
  }
};

TEST_F(StreamableHTTPTest, StatelessRequestsNeedNoSession) {
  Stateless call;
  auto r = send("POST", call.body(), "", "application/json", call.allHeaders());
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(r.Header.Has("Mcp-Session-Id"));
  auto msg = message(r);
  EXPECT_EQ(msg["id"], 7);
  EXPECT_EQ(msg["result"]["resultType"], "complete");
  EXPECT_EQ(msg["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "velmo-sales");
  EXPECT_EQ(msg["result"]["structuredContent"]["ok"], true);
  // A call's result carries no cache lifetime, unlike the tool list and its ttlMs below.
  EXPECT_FALSE(msg["result"].contains("ttlMs"));
  ASSERT_TRUE(last.Client.has_value());
  // With no session to remember it, the client info has to come from the _meta of this very
  // request.
  EXPECT_EQ(last.Client->Name, "modern");

  // Fields left out of the initializer keep their defaults, so this still sends version 2026-07-28
  // and a _meta block.
  Stateless list{.method = "tools/list", .params = nlohmann::json::object()};
  msg = message(send("POST", list.body(), "", "application/json, text/event-stream", list.allHeaders()));
  EXPECT_EQ(msg["result"]["tools"].size(), 2u);
  EXPECT_EQ(msg["result"]["ttlMs"], kListTTLMillis);
  EXPECT_EQ(msg["result"]["cacheScope"], "private");  // this transport sits behind a bearer check

  Stateless discover{.method = "server/discover", .params = nlohmann::json::object()};
  msg = message(send("POST", discover.body(), "", "application/json", discover.allHeaders()));
  EXPECT_EQ(msg["result"]["supportedVersions"],
            nlohmann::json({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"}));
  EXPECT_TRUE(msg["result"]["capabilities"].contains("tools"));
  // Public even on a transport that needs a token, where the tool list is private: a tool list can
  // differ from caller to caller.
  EXPECT_EQ(msg["result"]["cacheScope"], "public");
  EXPECT_EQ(msg["result"]["resultType"], "complete");

  // The older revisions still go through initialize and a session, unchanged.
  std::string session = initialize("2025-11-25");
  EXPECT_FALSE(session.empty());
  msg = message(send("POST", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", session));
  // resultType belongs to the stateless shape and must not leak into answers for session clients.
  EXPECT_FALSE(msg["result"].contains("resultType"));
}

TEST_F(StreamableHTTPTest, StatelessRefusals) {
  nlohmann::json withMark = {{"name", "=?base64?x?="}};
  // Most rows change one thing in an otherwise valid tools/call. In "unknown version" the derived
  // header follows the body, so the two agree and the refusal is -32022 for the version, not
  // -32020 for a mismatch. Unknown methods give 404 here, while the same -32601 comes with status
  // 200 inside a session.
  struct Case {
    std::string what;
    Stateless req;
    int status;
    int code;
  } cases[] = {
      {"no _meta", {.method = "server/discover", .params = nlohmann::json::object(), .withMeta = false}, 400, -32602},
      {"version header missing", {.headers = {{"MCP-Protocol-Version", "<none>"}}}, 400, -32020},
      {"version header differs", {.headers = {{"MCP-Protocol-Version", "2025-11-25"}}}, 400, -32020},
      {"unknown version", {.version = "1900-01-01"}, 400, -32022},
      {"method header missing", {.headers = {{"Mcp-Method", "<none>"}}}, 400, -32020},
      {"method header differs", {.headers = {{"Mcp-Method", "tools/list"}}}, 400, -32020},
      {"name header missing", {.headers = {{"Mcp-Name", "<none>"}}}, 400, -32020},
      {"name header differs", {.headers = {{"Mcp-Name", "broken"}}}, 400, -32020},
      {"name header bad base64", {.headers = {{"Mcp-Name", "=?base64?ZWNobw?="}}}, 400, -32020},
      {"name header bad base64 letters", {.headers = {{"Mcp-Name", "=?base64?ZW!!bw==?="}}}, 400, -32020},
      {"initialize is gone", {.method = "initialize", .params = nlohmann::json::object()}, 404, -32601},
      {"ping is gone", {.method = "ping", .params = nlohmann::json::object()}, 404, -32601},
      {"unknown method", {.method = "prompts/list", .params = nlohmann::json::object()}, 404, -32601},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.req.body(), "", "application/json", c.req.allHeaders());
    EXPECT_EQ(r.Status, c.status) << c.what << ": " << r.Body;
    // Parsed without message(), because an Accept of application/json alone brings plain JSON.
    auto msg = nlohmann::json::parse(r.Body);
    EXPECT_EQ(msg["error"]["code"], c.code) << c.what;
    EXPECT_EQ(msg["id"], 7) << c.what;  // the caller can match the refusal to its request
  }
  // Beyond the code, this refusal must tell the client which version it asked for and which ones
  // it can use, newest first.
  Stateless unknown{.version = "1900-01-01"};
  auto msg = nlohmann::json::parse(send("POST", unknown.body(), "", "application/json", unknown.allHeaders()).Body);
  EXPECT_EQ(msg["error"]["data"]["requested"], "1900-01-01");
  EXPECT_EQ(msg["error"]["data"]["supported"][0], "2026-07-28");
}

TEST_F(StreamableHTTPTest, StatelessNameHeaderInBase64) {
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"=?base64?ZWNobw==?=", 200},  // "echo"
      {"ZWNobw==", 400},             // no marks: taken literally, and it is not the name
      {"=?base64?ZWNobw==", 400},    // no closing mark: literal too
  };
  for (const auto& c : cases) {
    // Only the header varies while the body keeps the name echo, so a 200 proves that the header
    // was decoded before the comparison.
    Stateless call{.headers = {{"Mcp-Name", c.header}}};
    auto r = send("POST", call.body(), "", "application/json", call.allHeaders());
    EXPECT_EQ(r.Status, c.status) << c.header << ": " << r.Body;
  }
}

TEST(OpenTransport, StatelessListIsPublicWithoutAuthentication) {
  // No tool is added on purpose: the list must then be an empty array, not null or a missing key.
  auto server = std::make_shared<Server>("velmo-open", "0.1.0");
  // The fixture builds its transport without this flag and gets "private" for the same request.
  // With no callers to tell apart, the list may be shared.
  StreamableHTTP transport(server, /*open=*/true);
  Stateless list{.method = "tools/list", .params = nlohmann::json::object()};
  http::Request req;
  req.Method = "POST";
  req.Path = "/mcp/open";
  req.Host = "127.0.0.1:8080";
  req.Body = list.body();
  // No Accept header is sent in this test; the answer is then plain JSON, which the direct parse
  // below depends on.
  req.Header.Add("Content-Type", "application/json");
  for (auto& [k, v] : list.allHeaders()) req.Header.Add(k, v);
  auto r = transport.Handle(req);
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto msg = nlohmann::json::parse(r.Body);
  EXPECT_EQ(msg["result"]["cacheScope"], "public");
  EXPECT_EQ(msg["result"]["tools"], nlohmann::json::array());
}

TEST(OpenTransport, RefusesDNSNamesAgainstRebinding) {
  auto open = std::make_unique<StreamableHTTP>(std::make_shared<Server>("velmo-x", "0.1.0"), true);
  // Matching Origin against Host is not enough: with DNS rebinding, a page's own name resolves to
  // this machine and both headers agree. So evil.example is refused even when the two match, while
  // localhost and literal IP addresses pass. The last row shows that a good Host does not excuse a
  // foreign Origin.
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost:8080", "", 200},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", 200},
      {"[::1]:8080", "", 200},
      {"10.1.2.3:8080", "", 200},
      {"evil.example:8080", "", 403},
      {"evil.example:8080", "http://evil.example:8080", 403},
      {"localhost:8080", "http://evil.example:8080", 403},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Method = "POST";
    req.Host = c.host;
    // initialize is accepted without a protocolVersion, so the status here depends on Host and
    // Origin alone.
    req.Body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    req.Header.Add("Content-Type", "application/json");
    if (!c.origin.empty()) req.Header.Add("Origin", c.origin);
    EXPECT_EQ(open->Handle(req).Status, c.status) << c.host << " " << c.origin;
  }
}

TEST(Server, LaterToolReplacesEarlierInPlaceAndListFollows) {
  Server server("s", "1");
  auto none = [](const Context&, const CallToolRequest&) -> Result<CallToolResult> { return CallToolResult{}; };
  server.AddTool({"a", "first", {{"type", "object"}}}, none);
  server.AddTool({"b", "", {{"type", "object"}}}, none);
  // The first star takes the value out of the Result, the second reads the JSON text it points to.
  // Parsing makes a separate copy, so before keeps the old description after the tool is replaced.
  auto list = [&] { return nlohmann::json::parse(**server.ToolsList(Context::Background(), TokenInfo{}, "")); };
  auto before = list();
  // Adding a known name again must neither append a third entry nor move the tool: a stays ahead
  // of b and only its content changes.
  server.AddTool({"a", "second", {{"type", "object"}}}, none);
  auto after = list();
  EXPECT_EQ(before["tools"][0]["description"], "first");
  ASSERT_EQ(after["tools"].size(), 2u);
  EXPECT_EQ(after["tools"][0]["name"], "a");
  EXPECT_EQ(after["tools"][0]["description"], "second");
  const ToolHandler* handler = nullptr;
  // The return value says whether the tool exists; its handler comes back through the second
  // argument.
  ASSERT_NE(server.FindTool("b", &handler), nullptr);
  EXPECT_NE(handler, nullptr);
  EXPECT_EQ(server.FindTool("c", &handler), nullptr);
}

}  // namespace
}  // namespace velmo::mcp

namespace velmo::mcp {
namespace {

// A catalogue longer than a page: tools/list pages through it with cursors, each caller sees the
// tools of its own view, and a cursor is good only for the list it came from.
class ToolListPages : public ::testing::Test {
 protected:
  // Two full pages and a rest of five, so a full listing takes three pages and two cursors. If a
  // page held 10 tools, that would be 25, split 10, 10 and 5.
  static constexpr size_t kTools = 2 * kToolsPerPage + 5;

  std::shared_ptr<Server> catalogue() {
    auto server = std::make_shared<Server>("velmo-big", "0.1.0");
    for (size_t i = 0; i < kTools; ++i)
      server->AddTool(
          {"tool_" + std::to_string(i), "", {{"type", "object"}}},
          [](const Context&, const CallToolRequest&) -> Result<CallToolResult> { return CallToolResult{}; });
    // The lambda keeps a pointer to the fixture, so the server must not be asked for a list once
    // the fixture is gone. The default ToolFilter hides nothing, which makes callers without rules
    // see the whole catalogue.
    server->SetToolView([this](const Context&, const TokenInfo& caller) -> Result<ToolFilter> {
      const std::string& identity = caller.UserID;
      if (identity == "broken") return Fail("admin store: connection refused");
      if (identity != "narrow") return ToolFilter{};
      int keep = narrowKeeps;  // read once per list, as rules read from the store are
      // Skips the five characters of "tool_" and keeps multiples of keep: with keep = 2, tool_12
      // stays and tool_7 is hidden. A keep of 0 would divide by zero.
      return ToolFilter([keep](std::string_view name) { return std::stoi(std::string(name.substr(5))) % keep == 0; });
    });
    return server;
  }

  // Every page of a caller's list: the tool names in order, or the first error.
  nlohmann::json listAll(const Server& server, const std::string& identity,
                         std::vector<std::string>* cursors = nullptr) {
    nlohmann::json names = nlohmann::json::array();
    std::string cursor;
    do {
      auto page = server.ToolsList(Context::Background(), TokenInfo{identity}, cursor);
      // An error comes back as an object instead of an array, so callers check is_array() before
      // they count names.
      if (!page) return {{"code", page.error().Code}, {"message", page.error().Message}};
      auto j = nlohmann::json::parse(**page);
      for (const auto& t : j["tools"]) names.push_back(t["name"]);
      // The last page has no nextCursor, and the empty default ends the loop. An empty cursor is
      // also what asks for the first page, hence the do-while.
      cursor = j.value("nextCursor", "");
      if (cursors && !cursor.empty()) cursors->push_back(cursor);
    } while (!cursor.empty());
    return names;
  }

  int narrowKeeps = 2;
};

TEST_F(ToolListPages, PagesCoverEachViewInOrder) {
  auto server = catalogue();
  std::vector<std::string> cursors;
  auto all = listAll(*server, "", &cursors);
  ASSERT_TRUE(all.is_array()) << all;
  ASSERT_EQ(all.size(), kTools);
  EXPECT_EQ(all.front(), "tool_0");
  EXPECT_EQ(all.back(), "tool_" + std::to_string(kTools - 1));
  EXPECT_EQ(cursors.size(), 2u);
  EXPECT_EQ(listAll(*server, "someone-without-rules"), all);

  auto narrow = listAll(*server, "narrow");
  ASSERT_TRUE(narrow.is_array()) << narrow;
  // Rounds up because number 0 is kept. With 25 tools, 0 to 24 holds 13 even numbers, and (25 + 1)
  // / 2 = 13; the multiples of three below follow the same way, (25 + 2) / 3 = 9.
  EXPECT_EQ(narrow.size(), (kTools + 1) / 2);
  EXPECT_EQ(narrow[1], "tool_2");
  // Rules changed in the store: the next list shows the new view, not a kept one.
  narrowKeeps = 3;
  EXPECT_EQ(listAll(*server, "narrow").size(), (kTools + 2) / 3);

  // When the rules cannot be read the list must fail; falling back to an unfiltered one would show
  // tools the caller may not see.
  auto broken = listAll(*server, "broken");
  EXPECT_EQ(broken["code"], wire::kInternalError) << broken;
}

TEST_F(ToolListPages, CursorsOnlyContinueTheirOwnList) {
  auto server = catalogue();
  std::vector<std::string> cursors;
  listAll(*server, "", &cursors);
  ASSERT_FALSE(cursors.empty());
  auto next = server->ToolsList(Context::Background(), TokenInfo{}, cursors[0]);
  ASSERT_TRUE(next);
  // Tools count from zero, so the second page starts at the number equal to the page size.
  EXPECT_EQ(nlohmann::json::parse(**next)["tools"][0]["name"], "tool_" + std::to_string(kToolsPerPage));

  struct Case {
    std::string name, identity, cursor;
  };
  auto reloaded = catalogue();  // the same tools after a reload: a list of its own
  // The last two rows rely on a cursor starting with a one-digit page number: putting 9 in its
  // place asks for a page beyond the three that exist, and dropping it leaves no number at all.
  for (const auto& c : std::vector<Case>{{"another caller's view", "narrow", cursors[0]},
                                         {"garbage", "", "not-a-cursor"},
                                         {"page past the end", "", "9" + cursors[0].substr(1)},
                                         {"empty page number", "", cursors[0].substr(1)}}) {
    auto page = server->ToolsList(Context::Background(), TokenInfo{c.identity}, c.cursor);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().Code, wire::kInvalidParams) << c.name;
    EXPECT_NE(page.error().Message.find("list again without a cursor"), std::string::npos) << page.error().Message;
  }
  // The reloaded server has the same names in the same order, so equal content alone must not make
  // an old cursor valid.
  EXPECT_FALSE(reloaded->ToolsList(Context::Background(), TokenInfo{}, cursors[0])) << "a cursor outlived a reload";
}

}  // namespace
}  // namespace velmo::mcp
