// JSON-RPC over the MCP streamable HTTP transport: the first byte sets the request's framing
// (session or none, accepted media types, protocol header, method, bearer identity, open
// server), the rest is the body. Every response is a well-formed HTTP answer, and a JSON or SSE
// body carries one JSON document. The transport answers every input itself: an exception out of
// it (which the HTTP server could only turn into a bare 500 with no JSON-RPC answer) is a finding.
#include <exception>
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "mcp/server.h"

using namespace velmo;
using Json = nlohmann::json;

namespace {

std::shared_ptr<mcp::Server> makeServer() {
  auto server = std::make_shared<mcp::Server>("velmo-fuzz", "0.0.1");
  server->AddTool(
      {"echo", "Echoes its arguments.", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}},
      [](const Context&, const mcp::CallToolRequest& r) -> Result<mcp::CallToolResult> {
        if (r.Arguments && r.Arguments->contains("fail")) return Fail("echo: failing on request");
        std::string who = r.Client ? r.Client->Name + "/" + r.Client->Version : "";
        Json out = {{"arguments", r.Arguments ? *r.Arguments : Json()}, {"client", who}};
        return mcp::CallToolResult::Structured(out.dump());
      });
  return server;
}

http::Request request(std::string method, std::string body, uint8_t flags) {
  http::Request req;
  req.Method = std::move(method);
  req.Path = req.Target = "/mcp/fuzz";
  req.Host = "127.0.0.1:8080";
  req.RemoteAddr = "127.0.0.1:50000";
  req.Body = std::move(body);
  req.Header.Add("Content-Type", "application/json");
  req.Header.Add("Accept", (flags & 0x02) ? "application/json" : "application/json, text/event-stream");
  if (flags & 0x04) req.Header.Add("Mcp-Protocol-Version", (flags & 0x40) ? "1999-01-01" : "2025-06-18");
  if (flags & 0x20) mcp::SetTokenInfo(req, mcp::TokenInfo{"fuzz-user", {"read"}, std::nullopt});
  return req;
}

void checkResponse(const http::Response& r) {
  fuzz::check(r.Status >= 200 && r.Status <= 599, "status code in range", std::to_string(r.Status));
  std::string type = r.Header.Get("Content-Type");
  std::string body = r.Body;
  if (type == "text/event-stream") {
    constexpr std::string_view kPrefix = "event: message\ndata: ";
    fuzz::check(body.starts_with(kPrefix), "SSE event framing", body);
    body = body.substr(kPrefix.size());
  } else if (type != "application/json") {
    return;
  }
  auto doc = Json::parse(body, nullptr, false);
  fuzz::check(!doc.is_discarded(), "response body is JSON", body);
}

http::Response handle(mcp::StreamableHTTP& transport, http::Request& req) {
  try {
    return transport.Handle(req);
  } catch (const std::exception& e) {
    fuzz::violated("the transport answers without throwing", e.what());
  } catch (...) {
    fuzz::violated("the transport answers without throwing", "a non-standard exception");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const mcp::Server> server = makeServer();
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string body(fuzz::asText(data + 1, size - 1));
  mcp::StreamableHTTP transport(server, (flags & 0x08) != 0);

  std::string session;
  if (flags & 0x01) {
    auto init = request("POST",
                        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})",
                        flags & ~0x04);
    auto r = handle(transport, init);
    fuzz::check(r.Status == 200, "initialize succeeds", r.Body);
    session = r.Header.Get("Mcp-Session-Id");
    fuzz::check(!session.empty(), "initialize opens a session");
  }
  auto req = request((flags & 0x10) ? "DELETE" : "POST", std::move(body), flags);
  if (!session.empty() && !(flags & 0x80)) req.Header.Add("Mcp-Session-Id", session);
  if (flags & 0x80) req.Header.Add("Mcp-Session-Id", "0123456789abcdef0123456789abcdef");
  checkResponse(handle(transport, req));
  return 0;
}
