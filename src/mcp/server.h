// Our MCP server: JSON-RPC 2.0 over the MCP streamable HTTP transport, tools only.
//
// A Server holds an implementation name and version and its tools. StreamableHTTP serves one
// Server on one HTTP path, in two shapes side by side:
//  - sessions (revisions up to 2025-11-25): initialize opens a session (Mcp-Session-Id), later
//    requests must carry it, DELETE ends it;
//  - stateless (2026-07-28): a request whose params._meta names its protocol version (or a
//    server/discover) stands alone; the MCP-Protocol-Version, Mcp-Method and Mcp-Name headers
//    must agree with the body, and every result says resultType and who answered.
// Responses come as SSE when the client accepts text/event-stream and as JSON otherwise.
// Thread-safe: requests of many sessions may be handled at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "mcp/sessions.h"
#include "mcp/types.h"

namespace velmo::mcp {

// Default bounds of an endpoint's sessions.
inline constexpr size_t kDefaultMaxSessions = 10000;
inline constexpr auto kDefaultSessionIdleLimit = std::chrono::hours(1);

// Protocol versions that open a session with initialize, newest first.
extern const std::vector<std::string> kSupportedProtocolVersions;
// Protocol versions without a handshake: each request names its version in params._meta.
extern const std::vector<std::string> kStatelessProtocolVersions;
// How long a client may keep a tools/list or server/discover result, in milliseconds. The tool
// list changes only on a reload.
inline constexpr int64_t kListTTLMillis = 60'000;
// Tools per page of tools/list; a longer list continues at the page's nextCursor.
inline constexpr size_t kToolsPerPage = 1000;

// Why a tools/list could not be answered: a JSON-RPC error code and message.
struct ListError {
  int Code = 0;
  std::string Message;
};

class Server {
 public:
  Server(std::string name, std::string version);

  // Adds a tool; a later tool with the same name replaces the earlier one.
  void AddTool(Tool tool, ToolHandler handler);

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const Tool* FindTool(const std::string& name, const ToolHandler** handler) const;
  // Set before the server is shared: tools/list then shows each caller the tools of its view.
  void SetToolView(ToolViewFn view) { view_ = std::move(view); }
  // One page of the caller's tools/list result as JSON text; an empty cursor asks for the first
  // page. The pages of each distinct set of visible tools are encoded once and kept.
  std::expected<std::shared_ptr<const std::string>, ListError> ToolsList(const Context& ctx, const TokenInfo& caller,
                                                                         std::string_view cursor) const;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
  };
  // The encoded pages of one set of visible tools; tag tells cursors of other sets apart.
  struct View {
    std::vector<std::string> pages;
    std::string tag;
  };
  std::shared_ptr<const View> view(const std::string& visible) const;

  std::string name_, version_;
  std::vector<Entry> tools_;
  std::map<std::string, size_t, std::less<>> index_;  // tool name -> position in tools_
  ToolViewFn view_;
  // Differs between servers and after each AddTool, so that no cursor outlives its list (a
  // reload builds new servers).
  uint64_t generation_;
  mutable std::mutex listMu_;
  // Visible set ('1' per visible tool, in order) -> its pages; guarded by listMu_.
  mutable std::map<std::string, std::shared_ptr<const View>> views_;
};

// Token information that the bearer middleware verified, carried in the request.
void SetTokenInfo(http::Request& req, TokenInfo info);
const TokenInfo* GetTokenInfo(const http::Request& req);

// Marks a request that in-process code built (the agent tunnel relays remote callers this way).
// It never came through the listener, so the Host and Origin checks that keep web pages away
// from a local server do not apply to it; only in-process code can set the mark.
void SetInProcess(http::Request& req);
bool IsInProcess(const http::Request& req);

// For routes with no bearer check in front: 403 for a plain-HTTP request that names this server
// by a DNS name other than localhost (in Host or Origin), since such a name could be an
// attacker's, rebound to this machine, driving the server from a web page; nothing for requests
// that may go on.
std::optional<http::Response> RefuseRebinding(const http::Request& req);

class StreamableHTTP {
 public:
  // With open (no bearer check in front of it), requests over plain HTTP must name the server
  // by a loopback name or an IP address: a DNS name could be an attacker's, rebound to this
  // machine, driving an unauthenticated server from a web page.
  // sessions may be shared with the handlers that replace this one on reload; null: a table of
  // its own with the default limits.
  explicit StreamableHTTP(std::shared_ptr<const Server> server, bool open = false,
                          std::shared_ptr<SessionTable> sessions = nullptr);

  http::Response Handle(http::Request& req);

  struct Message;  // one parsed JSON-RPC message

 private:
  http::Response post(http::Request& req);
  http::Response postWithSession(http::Request& req, Message& msg);
  http::Response postStateless(http::Request& req, Message& msg);
  http::Response discover(const http::Request& req, const Message& msg) const;
  http::Response remove(const http::Request& req);
  // The caller's tools/list page that the request's cursor names.
  std::expected<std::shared_ptr<const std::string>, ListError> listPage(const http::Request& req,
                                                                        const Message& msg) const;
  // Runs a tools/call; the reply carries a result (passed through decorate) or an error.
  http::Response callTool(http::Request& req, Message& msg, std::optional<ClientInfo> client,
                          const std::function<std::string(std::string)>& decorate);
  // A result with the fields every stateless result carries added in front.
  std::string statelessResult(std::string_view resultJSON, bool cacheable, bool publicScope) const;

  std::shared_ptr<const Server> server_;
  bool open_ = false;
  std::shared_ptr<SessionTable> sessions_;
};

}  // namespace velmo::mcp
