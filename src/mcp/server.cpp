#include "mcp/server.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace velmo::mcp {

const std::vector<std::string> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};

namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kSessionError = -32000;

const int kTokenKey = 0;      // address is the private key of the token information
const int kInProcessKey = 0;  // address marks requests built in-process

std::string rpcError(const std::string& idJSON, int code, std::string_view message) {
  std::string out =
      "{\"jsonrpc\":\"2.0\",\"id\":" + idJSON + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  appendJSONString(out, message);
  out += "}}";
  return out;
}

// Results can be large (a page of rows twice over): built once, in a buffer of the right size.
std::string rpcResult(const std::string& idJSON, const std::string& resultJSON) {
  static constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\",\"id\":", kMid = ",\"result\":";
  std::string out;
  out.reserve(kHead.size() + idJSON.size() + kMid.size() + resultJSON.size() + 1);
  out.append(kHead).append(idJSON).append(kMid).append(resultJSON).push_back('}');
  return out;
}

http::Response errorResponse(int status, int code, std::string_view message) {
  return http::Response::JSON(status, rpcError("null", code, message));
}

bool acceptsEventStream(const http::Request& req) {
  for (const auto& v : req.Header.Values("Accept"))
    if (toLower(v).find("text/event-stream") != std::string::npos) return true;
  return false;
}

// The reply to one request, as SSE or plain JSON.
http::Response reply(const http::Request& req, std::string body) {
  if (acceptsEventStream(req)) {
    http::Response r;
    r.Header.Set("Content-Type", "text/event-stream");
    r.Header.Set("Cache-Control", "no-cache");
    static constexpr std::string_view kHead = "event: message\ndata: ";
    r.Body.reserve(kHead.size() + body.size() + 2);
    r.Body.append(kHead).append(body).append("\n\n");
    return r;
  }
  return http::Response::JSON(200, std::move(body));
}

// A browser origin must match the host the request was sent to; requests without Origin
// (non-browser clients) pass.
bool originAllowed(const http::Request& req) {
  if (!req.Header.Has("Origin")) return true;
  std::string origin = toLower(req.Header.Get("Origin"));
  auto scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string hostPort = origin.substr(scheme + 3);
  if (auto slash = hostPort.find('/'); slash != std::string::npos) hostPort.resize(slash);
  std::string host = toLower(req.Host);
  if (hostPort == host) return true;
  // The default port may be written on one side only.
  std::string defaultPort = origin.starts_with("https") ? ":443" : ":80";
  return hostPort + defaultPort == host || hostPort == host + defaultPort;
}

// The host part of "host", "host:port", "[v6]:port" or a URL's authority, lower-cased.
std::string hostName(std::string hostPort) {
  hostPort = toLower(hostPort);
  if (hostPort.starts_with("[")) {
    auto end = hostPort.find(']');
    return end == std::string::npos ? hostPort : hostPort.substr(1, end - 1);
  }
  auto colon = hostPort.find(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

// localhost or an IP address literal: names no attacker's DNS can point elsewhere.
bool fixedHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.find(':') != std::string::npos) return true;  // IPv6 literal
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string originHost(const http::Request& req) {
  std::string origin = req.Header.Get("Origin");
  auto scheme = origin.find("://");
  if (scheme == std::string::npos) return origin;
  std::string rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

std::string negotiate(const nlohmann::json& params) {
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      auto v = it->get<std::string>();
      if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
          kSupportedProtocolVersions.end())
        return v;
    }
  }
  return kSupportedProtocolVersions.front();
}

// The session's client name and version are copied into every audit entry of the session, so
// they are kept short whatever the client sends.
constexpr size_t kMaxClientInfoBytes = 256;

std::optional<ClientInfo> clientInfoOf(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("clientInfo");
  if (it == params.end() || !it->is_object()) return std::nullopt;
  ClientInfo c;
  if (auto n = it->find("name"); n != it->end() && n->is_string())
    c.Name = truncateUTF8(n->get_ref<const std::string&>(), kMaxClientInfoBytes);
  if (auto v = it->find("version"); v != it->end() && v->is_string())
    c.Version = truncateUTF8(v->get_ref<const std::string&>(), kMaxClientInfoBytes);
  return c;
}

// The identity the bearer check verified for this request; empty without authentication.
std::string identityOf(const http::Request& req) {
  const TokenInfo* token = GetTokenInfo(req);
  return token ? token->UserID : std::string();
}

}  // namespace

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::lock_guard lock(listMu_);
  if (auto it = index_.find(tool.Name); it != index_.end()) {
    tools_[it->second] = {std::move(tool), std::move(handler)};
  } else {
    index_.emplace(tool.Name, tools_.size());
    tools_.push_back({std::move(tool), std::move(handler)});
  }
  listStale_ = true;
}

const std::string& Server::ToolsListJSON() const {
  std::lock_guard lock(listMu_);
  if (!listStale_) return toolsList_;
  std::string out = "{\"tools\":[";
  for (size_t i = 0; i < tools_.size(); ++i) {
    const Tool& t = tools_[i].tool;
    if (i > 0) out += ',';
    out += "{\"name\":";
    out += nlohmann::json(t.Name).dump();
    out += ",\"description\":";
    out += nlohmann::json(t.Description).dump();
    out += ",\"inputSchema\":";
    out += t.InputSchema.dump();
    out += '}';
  }
  out += "]}";
  toolsList_ = std::move(out);
  listStale_ = false;
  return toolsList_;
}

const Tool* Server::FindTool(const std::string& name, const ToolHandler** handler) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  *handler = &tools_[it->second].handler;
  return &tools_[it->second].tool;
}

void SetTokenInfo(http::Request& req, TokenInfo info) { req.Values[&kTokenKey] = std::move(info); }

void SetInProcess(http::Request& req) { req.Values[&kInProcessKey] = true; }

bool IsInProcess(const http::Request& req) { return req.Values.contains(&kInProcessKey); }

const TokenInfo* GetTokenInfo(const http::Request& req) {
  auto it = req.Values.find(&kTokenKey);
  if (it == req.Values.end()) return nullptr;
  return std::any_cast<TokenInfo>(&it->second);
}

StreamableHTTP::StreamableHTTP(std::shared_ptr<const Server> server, bool open, std::shared_ptr<SessionTable> sessions)
    : server_(std::move(server)),
      open_(open),
      sessions_(sessions ? std::move(sessions)
                         : std::make_shared<SessionTable>(kDefaultMaxSessions, kDefaultSessionIdleLimit)) {}

http::Response StreamableHTTP::Handle(http::Request& req) {
  // The browser checks guard the listener; a request built in-process never passed through it.
  if (!IsInProcess(req) && !originAllowed(req)) return http::Response::Text(403, "Forbidden: origin not allowed");
  if (open_ && !req.TLS && !IsInProcess(req) &&
      (!fixedHost(hostName(req.Host)) || (req.Header.Has("Origin") && !fixedHost(hostName(originHost(req))))))
    return http::Response::Text(403, "Forbidden: host " + quote(req.Host) +
                                         " is not allowed without authentication; use localhost or an IP address");
  if (req.Method == "POST") return post(req);
  if (req.Method == "DELETE") return remove(req);
  http::Response r = http::Response::Text(405, "Method Not Allowed");
  r.Header.Set("Allow", "POST, DELETE");
  return r;
}

http::Response StreamableHTTP::remove(const http::Request& req) {
  std::string id = req.Header.Get("Mcp-Session-Id");
  if (id.empty()) return errorResponse(400, kSessionError, "Bad Request: Mcp-Session-Id header is required");
  if (!sessions_->Remove(id, identityOf(req))) return errorResponse(404, -32001, "Session not found");
  return http::Response{};
}

http::Response StreamableHTTP::post(http::Request& req) {
  std::string contentType = toLower(req.Header.Get("Content-Type"));
  if (contentType.find("application/json") == std::string::npos)
    return errorResponse(415, kSessionError, "Unsupported Media Type: Content-Type must be application/json");
  // Refused before any tree is built: a tree nested that deep would be copied and freed by
  // recursion deep enough to overflow the stack.
  if (auto depth = CheckJSONDepth(req.Body); !depth)
    return errorResponse(400, kParseError, "Parse error: " + depth.error().message());
  auto msg = nlohmann::json::parse(req.Body, nullptr, false);
  if (msg.is_discarded()) return errorResponse(400, kParseError, "Parse error");
  if (!msg.is_object())
    return errorResponse(400, kInvalidRequest, "Invalid Request: expected one JSON-RPC message object");
  if (auto v = msg.find("jsonrpc"); v == msg.end() || !v->is_string() || v->get_ref<const std::string&>() != "2.0")
    return errorResponse(400, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");

  auto idIt = msg.find("id");
  bool hasID = idIt != msg.end();
  if (hasID && !idIt->is_string() && !idIt->is_number_integer())
    return errorResponse(400, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  std::string idJSON = hasID ? idIt->dump() : "null";
  auto methodIt = msg.find("method");
  bool isResponse = !msg.contains("method") && (msg.contains("result") || msg.contains("error"));
  if (!isResponse && (methodIt == msg.end() || !methodIt->is_string()))
    return errorResponse(400, kInvalidRequest, "Invalid Request: method must be a string");
  std::string method = isResponse ? "" : methodIt->get<std::string>();
  nlohmann::json params = nlohmann::json::object();
  if (auto p = msg.find("params"); p != msg.end()) params = std::move(*p);

  if (method == "initialize" && hasID) {
    std::string version = negotiate(params);
    std::string session = sessions_->Open({version, clientInfoOf(params), identityOf(req)});
    nlohmann::json result = {{"protocolVersion", version},
                             {"capabilities", {{"tools", {{"listChanged", false}}}}},
                             {"serverInfo", {{"name", server_->Name()}, {"version", server_->Version()}}}};
    http::Response r = reply(req, rpcResult(idJSON, result.dump()));
    r.Header.Set("Mcp-Session-Id", session);
    return r;
  }

  std::string sessionID = req.Header.Get("Mcp-Session-Id");
  if (sessionID.empty()) return errorResponse(400, kSessionError, "Bad Request: Mcp-Session-Id header is required");
  auto session = sessions_->Touch(sessionID, identityOf(req));
  if (!session) return errorResponse(404, -32001, "Session not found");
  if (req.Header.Has("Mcp-Protocol-Version")) {
    std::string v = req.Header.Get("Mcp-Protocol-Version");
    if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) ==
        kSupportedProtocolVersions.end())
      return errorResponse(400, kSessionError, "Bad Request: Unsupported protocol version: " + v);
  }
  if (!hasID) {  // notifications and responses are accepted without a reply
    http::Response r;
    r.Status = 202;
    return r;
  }
  if (method == "ping") return reply(req, rpcResult(idJSON, "{}"));
  if (method == "tools/list") return reply(req, rpcResult(idJSON, server_->ToolsListJSON()));
  if (method != "tools/call") return reply(req, rpcError(idJSON, kMethodNotFound, "Method not found: " + method));

  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return reply(req, rpcError(idJSON, kInvalidParams, "Invalid params: name must be a string"));
  std::string name = params["name"].get<std::string>();
  const ToolHandler* handler = nullptr;
  if (server_->FindTool(name, &handler) == nullptr)
    return reply(req, rpcError(idJSON, kInvalidParams, "Unknown tool: " + name));
  CallToolRequest call;
  call.Name = name;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object())
      return reply(req, rpcError(idJSON, kInvalidParams, "Invalid params: arguments must be an object"));
    call.Arguments = std::move(*a);
  }
  call.Client = session->Client;
  if (const TokenInfo* token = GetTokenInfo(req)) call.Extra.Token = *token;
  call.Extra.Header = req.Header;
  Result<CallToolResult> result = std::unexpected(Error("tool handler failed"));
  try {
    result = (*handler)(req.Ctx, call);
  } catch (const std::exception& e) {
    log::Error("tool handler failed", {{"tool", name}, {"error", e.what()}});
    result = std::unexpected(Error(e.what()));
  }
  if (!result) return reply(req, rpcError(idJSON, kInternalError, result.error().message()));
  return reply(req, rpcResult(idJSON, result->ToJSON()));
}

}  // namespace velmo::mcp
