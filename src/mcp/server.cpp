/*
 * Answers MCP requests over HTTP and keeps the tool list they work on. Handle applies the Host and
 * Origin checks, then post parses the body into one Message and sends it down the session or the
 * stateless path; listing and calling tools end in Server::ToolsList and in the handler FindTool
 * gives. Tool lists are encoded per set of visible tools and cached under listMu_, and cursors
 * carry a tag that ties them to one such set. Tools and the view function must be in place before
 * requests arrive, because lookups read them without the lock.
 */
#include "mcp/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <random>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "mcp/message.h"
#include "mcp/wire.h"

namespace velmo::mcp {

const std::vector<std::string> kSupportedProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};
const std::vector<std::string> kStatelessProtocolVersions = {"2026-07-28"};

namespace {

using namespace wire;

// Only the addresses serve as keys. Two objects never share one, so the equal values do not
// collide.
const int kTokenKey = 0;      // address is the private key of the token information
const int kInProcessKey = 0;  // address marks requests built in-process

// For refusals that carry an HTTP error status; the JSON-RPC id is null even where the body's id
// has been read. Errors that belong to a known request go through Reply with that id instead.
http::Response errorResponse(int status, int code, std::string_view message) {
  return http::Response::JSON(status, wire::Error("null", code, message));
}

// A browser origin must match the host the request was sent to; requests without Origin
// (non-browser clients) pass.
bool originAllowed(const http::Request& req) {
  if (!req.Header.Has("Origin")) return true;
  std::string origin = toLower(req.Header.Get("Origin"));
  auto scheme = origin.find("://");
  // An opaque origin, which browsers send as "null", has no scheme and is refused here.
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
    // "[::1]:8080" gives "::1". Brackets must be handled before the search for a colon, which
    // would cut the address at its first group.
    return end == std::string::npos ? hostPort : hostPort.substr(1, end - 1);
  }
  auto colon = hostPort.find(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

// localhost or an IP address literal: names no attacker's DNS can point elsewhere.
bool fixedHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // hostName cuts unbracketed names at their first colon, so a colon still present here came from
  // the bracketed form.
  if (host.find(':') != std::string::npos) return true;  // IPv6 literal
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string originHost(const http::Request& req) {
  std::string origin = req.Header.Get("Origin");
  auto scheme = origin.find("://");
  // Without a scheme the value is returned whole; "null" then fails fixedHost and counts as a bad
  // origin.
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
  // An unknown or missing version is no error: the newest supported one is offered, and the client
  // decides whether it can go on with it.
  return kSupportedProtocolVersions.front();
}

std::optional<ClientInfo> clientInfoOf(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("clientInfo");
  return it == params.end() ? std::nullopt : ClientInfoFrom(*it);
}

// The identity the bearer check verified for this request; empty without authentication.
std::string identityOf(const http::Request& req) {
  const TokenInfo* token = GetTokenInfo(req);
  return token ? token->UserID : std::string();
}

}  // namespace

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)), generation_(std::random_device{}()) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  // The lock covers the cached views, but FindTool and ToolsList also read tools_ without it, and
  // a push_back may move the entries FindTool points to. Add all tools before the server is
  // shared.
  std::lock_guard lock(listMu_);
  ++generation_;
  if (auto it = index_.find(tool.Name); it != index_.end()) {
    // Replacing in place keeps the tool's position, so index_ stays right and the list order does
    // not change.
    tools_[it->second] = {std::move(tool), std::move(handler)};
  } else {
    // Must come before the push_back: tools_.size() is the new tool's position only until then,
    // and the name is moved away with the tool.
    index_.emplace(tool.Name, tools_.size());
    tools_.push_back({std::move(tool), std::move(handler)});
  }
  views_.clear();
}

namespace {

// A view's pages; each names the next one's cursor, "<page>.<tag>".
std::vector<std::string> encodePages(const std::vector<const Tool*>& tools, const std::string& tag) {
  std::vector<std::string> pages;
  size_t at = 0;
  // The body runs at least once, so an empty list still yields one page, {"tools":[]}, and page 0
  // exists in every view.
  do {
    size_t end = std::min(tools.size(), at + kToolsPerPage);
    std::string out = "{\"tools\":[";
    for (size_t i = at; i < end; ++i) {
      const Tool& t = *tools[i];
      if (i > at) out += ',';
      out += "{\"name\":";
      appendJSONString(out, t.Name);
      out += ",\"description\":";
      appendJSONString(out, t.Description);
      out += ",\"inputSchema\":";
      out += t.InputSchema.dump();
      out += '}';
    }
    out += ']';
    if (end < tools.size()) {
      out += ",\"nextCursor\":";
      // The page being built is not in pages yet, so its own number is pages.size() and the next
      // is one more. With 2500 tools, page 0 names "1.<tag>", page 1 names "2.<tag>" and page 2,
      // holding the last 500, names none.
      appendJSONString(out, fmt::format("{}.{}", pages.size() + 1, tag));
    }
    out += '}';
    pages.push_back(std::move(out));
    at = end;
  } while (at < tools.size());
  return pages;
}

// The page a cursor names, when it is one of tag's.
std::optional<size_t> cursorPage(std::string_view cursor, std::string_view tag) {
  auto dot = cursor.find('.');
  if (dot == std::string_view::npos || dot == 0 || cursor.substr(dot + 1) != tag) return std::nullopt;
  size_t page = 0;
  auto digits = cursor.substr(0, dot);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  // The whole part before the dot must be digits: "1x" stops early and a number too large for
  // size_t sets ec. Whether the page exists is left to the caller to check.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return page;
}

}  // namespace

// visible must hold one character per tool, in the order of tools_. The lock is held while
// encoding, so callers asking for the same new view at once wait and find it cached.
std::shared_ptr<const Server::View> Server::view(const std::string& visible) const {
  std::lock_guard lock(listMu_);
  if (auto it = views_.find(visible); it != views_.end()) return it->second;
  std::vector<const Tool*> shown;
  for (size_t i = 0; i < tools_.size(); ++i)
    if (visible[i] == '1') shown.push_back(&tools_[i].tool);
  auto v = std::make_shared<View>();
  // Depends only on the generation and the visible set, so a view that was dropped and encoded
  // again gets the same tag and its earlier cursors still work.
  v->tag = fmt::format("{:x}{:x}", generation_, std::hash<std::string>{}(visible));
  v->pages = encodePages(shown, v->tag);
  // Replies still using a dropped view keep it alive through their own shared_ptr.
  if (views_.size() >= 256) views_.clear();  // many distinct views: start over rather than grow
  views_.emplace(visible, v);
  return v;
}

std::expected<std::shared_ptr<const std::string>, ListError> Server::ToolsList(const Context& ctx,
                                                                               const TokenInfo& caller,
                                                                               std::string_view cursor) const {
  // Starts with everything shown. Of three tools with the second hidden, the key becomes "101";
  // callers with the same key share one view.
  std::string visible(tools_.size(), '1');
  if (view_) {
    auto filter = view_(ctx, caller);
    // A failed lookup of the rules is an error, never an unfiltered list.
    if (!filter)
      return std::unexpected(ListError{kInternalError,
                                       "Internal error: the access rules for this caller could not be read; try "
                                       "again later"});
    // An empty filter means no restriction, and all tools stay visible.
    if (*filter) {
      for (size_t i = 0; i < tools_.size(); ++i)
        if (!(*filter)(tools_[i].tool.Name)) visible[i] = '0';
    }
  }
  auto v = view(visible);
  size_t page = 0;
  if (!cursor.empty()) {
    auto p = cursorPage(cursor, v->tag);
    // A tag from another visible set or generation fails in cursorPage; a matching tag with a page
    // past the end fails the second test, which keeps the index below in range.
    if (!p || *p >= v->pages.size())
      return std::unexpected(ListError{
          kInvalidParams, fmt::format("Invalid params: cursor {} is not one this server gave for this caller's tool "
                                      "list (the list may have changed); list again without a cursor",
                                      quote(cursor))});
    page = *p;
  }
  // The page shares the view's lifetime.
  return std::shared_ptr<const std::string>(v, &v->pages[page]);
}

// On a miss *handler is left untouched. The returned pointers lead into tools_ and hold until the
// next AddTool.
const Tool* Server::FindTool(const std::string& name, const ToolHandler** handler) const {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  *handler = &tools_[it->second].handler;
  return &tools_[it->second].tool;
}

void SetTokenInfo(http::Request& req, TokenInfo info) { req.Values[&kTokenKey] = std::move(info); }

void SetInProcess(http::Request& req) { req.Values[&kInProcessKey] = true; }

// The presence of the key is the mark; its value is not read.
bool IsInProcess(const http::Request& req) { return req.Values.contains(&kInProcessKey); }

std::optional<http::Response> RefuseRebinding(const http::Request& req) {
  // Over TLS the browser has already checked the certificate against the name it used, so a name
  // rebound to this machine would not get this far.
  if (req.TLS) return std::nullopt;
  bool badOrigin = req.Header.Has("Origin") && !fixedHost(hostName(originHost(req)));
  if (fixedHost(hostName(req.Host)) && !badOrigin) return std::nullopt;
  return http::Response::Text(403, "Forbidden: host " + quote(req.Host) +
                                       " is not allowed without authentication; use localhost or an IP address");
}

const TokenInfo* GetTokenInfo(const http::Request& req) {
  auto it = req.Values.find(&kTokenKey);
  if (it == req.Values.end()) return nullptr;
  // The pointer form of any_cast gives null on another type instead of throwing. The result points
  // into the request, so it must not outlive it.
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
  // Needed besides the origin check: a page served under a rebound name sends the same name in
  // Origin and Host, which originAllowed accepts.
  if (open_ && !IsInProcess(req))
    if (auto refused = RefuseRebinding(req)) return std::move(*refused);
  if (req.Method == "POST") return post(req);
  if (req.Method == "DELETE") return remove(req);
  // GET ends here too: this endpoint offers no separate server-sent stream, which the transport
  // lets a server say with 405.
  http::Response r = http::Response::Text(405, "Method Not Allowed");
  r.Header.Set("Allow", "POST, DELETE");
  return r;
}

http::Response StreamableHTTP::remove(const http::Request& req) {
  std::string id = req.Header.Get("Mcp-Session-Id");
  if (id.empty()) return errorResponse(400, kSessionError, "Bad Request: Mcp-Session-Id header is required");
  if (!sessions_->Remove(id, identityOf(req))) return errorResponse(404, kSessionNotFound, "Session not found");
  return http::Response{};
}

namespace {

// The message of a POST body, or the answer that refuses it.
std::variant<StreamableHTTP::Message, http::Response> parseMessage(const http::Request& req) {
  std::string contentType = toLower(req.Header.Get("Content-Type"));
  // A substring test, so that parameters such as "application/json; charset=utf-8" are accepted.
  if (contentType.find("application/json") == std::string::npos)
    return errorResponse(415, kSessionError, "Unsupported Media Type: Content-Type must be application/json");
  // Refused before any tree is built: a tree nested that deep would be copied and freed by
  // recursion deep enough to overflow the stack.
  if (auto depth = CheckJSONDepth(req.Body); !depth)
    return errorResponse(400, kParseError, "Parse error: " + depth.error().message());
  // The last argument turns exceptions off; bad input comes back as a discarded value.
  auto msg = nlohmann::json::parse(req.Body, nullptr, false);
  if (msg.is_discarded()) return errorResponse(400, kParseError, "Parse error");
  if (!msg.is_object())
    return errorResponse(400, kInvalidRequest, "Invalid Request: expected one JSON-RPC message object");
  // The order matters: get_ref throws on a value that is not a string.
  if (auto v = msg.find("jsonrpc"); v == msg.end() || !v->is_string() || v->get_ref<const std::string&>() != "2.0")
    return errorResponse(400, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");

  StreamableHTTP::Message m;
  auto idIt = msg.find("id");
  m.HasID = idIt != msg.end();
  // A present id of null or 1.5 is refused rather than taken for a notification.
  if (m.HasID && !idIt->is_string() && !idIt->is_number_integer())
    return errorResponse(400, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  // Kept as JSON text so the reply echoes the id with its type: 7 stays 7 and "7" keeps its
  // quotes.
  if (m.HasID) m.IDJSON = idIt->dump();
  auto methodIt = msg.find("method");
  bool isResponse = methodIt == msg.end() && (msg.contains("result") || msg.contains("error"));
  if (!isResponse && (methodIt == msg.end() || !methodIt->is_string()))
    return errorResponse(400, kInvalidRequest, "Invalid Request: method must be a string");
  if (!isResponse) m.Method = methodIt->get<std::string>();
  // Params may be any JSON type here, so users test is_object first. When absent, it stays the
  // empty object.
  if (auto p = msg.find("params"); p != msg.end()) m.Params = std::move(*p);
  return m;
}

// A request in the stateless shape: it names its protocol version in params._meta or in a
// header of a stateless revision, or it is the discovery call that exists only there.
bool isStateless(const http::Request& req, const StreamableHTTP::Message& msg) {
  if (msg.Method == "server/discover") return true;
  // The key's presence alone selects the stateless shape; its value is not examined here. A
  // header, by contrast, must equal a listed stateless version.
  if (msg.Params.is_object())
    if (auto meta = msg.Params.find("_meta");
        meta != msg.Params.end() && meta->is_object() && meta->contains("io.modelcontextprotocol/protocolVersion"))
      return true;
  std::string header = req.Header.Get("Mcp-Protocol-Version");
  return std::find(kStatelessProtocolVersions.begin(), kStatelessProtocolVersions.end(), header) !=
         kStatelessProtocolVersions.end();
}

}  // namespace

http::Response StreamableHTTP::post(http::Request& req) {
  auto parsed = parseMessage(req);
  if (auto* refused = std::get_if<http::Response>(&parsed)) return std::move(*refused);
  // msg refers into parsed, which has to live until the reply is built; callTool moves the
  // arguments out of it.
  auto& msg = std::get<Message>(parsed);
  if (isStateless(req, msg)) return postStateless(req, msg);
  return postWithSession(req, msg);
}

http::Response StreamableHTTP::postWithSession(http::Request& req, Message& msg) {
  // Comes before the session check because the client has no session id yet. Without an id it is
  // no request, and falls through to that check.
  if (msg.Method == "initialize" && msg.HasID) {
    std::string version = negotiate(msg.Params);
    std::string session = sessions_->Open({version, clientInfoOf(msg.Params), identityOf(req)});
    nlohmann::json result = {{"protocolVersion", version},
                             {"capabilities", {{"tools", {{"listChanged", false}}}}},
                             {"serverInfo", {{"name", server_->Name()}, {"version", server_->Version()}}}};
    http::Response r = Reply(req, wire::Result(msg.IDJSON, result.dump()));
    r.Header.Set("Mcp-Session-Id", session);
    return r;
  }

  std::string sessionID = req.Header.Get("Mcp-Session-Id");
  if (sessionID.empty()) return errorResponse(400, kSessionError, "Bad Request: Mcp-Session-Id header is required");
  auto session = sessions_->Touch(sessionID, identityOf(req));
  // Unlike the 400 for a missing header, 404 tells an MCP client to start over with a new
  // initialize.
  if (!session) return errorResponse(404, kSessionNotFound, "Session not found");
  // The header may be absent. One naming a stateless version never arrives here, since isStateless
  // has already diverted it.
  if (req.Header.Has("Mcp-Protocol-Version")) {
    std::string v = req.Header.Get("Mcp-Protocol-Version");
    if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) ==
        kSupportedProtocolVersions.end())
      return errorResponse(400, kSessionError, "Bad Request: Unsupported protocol version: " + v);
  }
  // Nothing is run for a message without an id, not even a tools/call.
  if (!msg.HasID) {  // notifications and responses are accepted without a reply
    http::Response r;
    r.Status = 202;
    return r;
  }
  const std::string& id = msg.IDJSON;
  if (msg.Method == "ping") return Reply(req, wire::Result(id, "{}"));
  if (msg.Method == "tools/list") {
    auto page = listPage(req, msg);
    if (!page) return Reply(req, wire::Error(id, page.error().Code, page.error().Message));
    return Reply(req, wire::Result(id, **page));
  }
  if (msg.Method != "tools/call")
    return Reply(req, wire::Error(id, kMethodNotFound, "Method not found: " + msg.Method));
  // The client is the one named at initialize, and results go out undecorated.
  return callTool(req, msg, session->Client, [](std::string r) { return r; });
}

std::expected<std::shared_ptr<const std::string>, ListError> StreamableHTTP::listPage(const http::Request& req,
                                                                                      const Message& msg) const {
  std::string cursor;
  if (msg.Params.is_object()) {
    // A missing or null cursor, like params that are no object, asks for the first page.
    if (auto c = msg.Params.find("cursor"); c != msg.Params.end() && !c->is_null()) {
      if (!c->is_string()) return std::unexpected(ListError{kInvalidParams, "Invalid params: cursor must be a string"});
      cursor = c->get<std::string>();
    }
  }
  const TokenInfo* token = GetTokenInfo(req);
  // Without a token the view function sees a default TokenInfo, as it has to be given some caller.
  return server_->ToolsList(req.Ctx, token ? *token : TokenInfo{}, cursor);
}

http::Response StreamableHTTP::callTool(http::Request& req, Message& msg, std::optional<ClientInfo> client,
                                        const std::function<std::string(std::string)>& decorate) {
  const std::string& id = msg.IDJSON;
  auto& params = msg.Params;
  // contains must precede the [] access, which on a mutable object would insert the missing key.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return Reply(req, wire::Error(id, kInvalidParams, "Invalid params: name must be a string"));
  std::string name = params["name"].get<std::string>();
  const ToolHandler* handler = nullptr;
  if (server_->FindTool(name, &handler) == nullptr)
    return Reply(req, wire::Error(id, kInvalidParams, "Unknown tool: " + name));
  CallToolRequest call;
  call.Name = name;
  // A null arguments value counts as absent.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object())
      return Reply(req, wire::Error(id, kInvalidParams, "Invalid params: arguments must be an object"));
    call.Arguments = std::move(*a);
  }
  call.Client = std::move(client);
  if (const TokenInfo* token = GetTokenInfo(req)) call.Extra.Token = *token;
  call.Extra.Header = req.Header;
  // Result has to hold something before the try; the handler's return value or the catch below
  // overwrites it.
  velmo::Result<CallToolResult> result = std::unexpected(velmo::Error("tool handler failed"));
  try {
    result = (*handler)(req.Ctx, call);
  } catch (const std::exception& e) {
    log::Error("tool handler failed", {{"tool", name}, {"error", e.what()}});
    // A thrown exception becomes an error reply like one the handler returned, but only the thrown
    // one is logged here.
    result = std::unexpected(velmo::Error(e.what()));
  }
  if (!result) return Reply(req, wire::Error(id, kInternalError, result.error().message()));
  // decorate sees only the JSON text of successful results; the error replies above bypass it.
  return Reply(req, wire::Result(id, decorate(result->ToJSON())));
}

}  // namespace velmo::mcp
