// MCP tool types shared by the tool catalogue and the HTTP transport: tool descriptions, call
// requests (raw arguments plus the session's client information and the request extras) and
// call results.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"

namespace velmo::mcp {

struct Tool {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;  // a JSON Schema object
};

// Who the verified bearer token belongs to.
struct TokenInfo {
  std::string UserID;
  std::vector<std::string> Scopes;
  std::optional<Time> Expiration;
  // Set when the caller is not an identity of the admin store but acts under a role (an OpenID
  // Connect subject mapped by auth.oidc.unknown_subjects); empty: unrestricted.
  std::optional<std::string> Role;
};

// What the client sent as clientInfo in its initialize request.
struct ClientInfo {
  std::string Name;
  std::string Version;
};

using Headers = velmo::Headers;

struct RequestExtra {
  std::optional<TokenInfo> Token;
  Headers Header;
};

struct CallToolRequest {
  std::string Name;
  // The call's arguments; absent when the request carried none.
  std::optional<nlohmann::json> Arguments;
  // The initialize client information of the session; absent without a session.
  std::optional<ClientInfo> Client;
  RequestExtra Extra;
};

struct CallToolResult {
  std::vector<std::string> Text;              // text content items, in order
  std::optional<std::string> StructuredJSON;  // structured content as JSON text
  bool IsError = false;

  // A successful result whose JSON payload is both the text content and the structured content.
  static CallToolResult Structured(std::string json) {
    CallToolResult r;
    r.Text.push_back(json);
    r.StructuredJSON = std::move(json);
    return r;
  }

  static CallToolResult Error(std::string text) {
    CallToolResult r;
    r.Text.push_back(std::move(text));
    r.IsError = true;
    return r;
  }

  // The MCP wire form: {"content":[{"type":"text","text":...}],"structuredContent":...,"isError":...}
  std::string ToJSON() const;
};

// A tool's call handler. An error return is a protocol failure (a JSON-RPC error); everything
// the caller should read comes back as a result, with IsError for refusals and failures.
using ToolHandler = std::function<Result<CallToolResult>(const Context& ctx, const CallToolRequest& req)>;

// Which tools a caller's tools/list shows, by name; no function: every tool.
using ToolFilter = std::function<bool(std::string_view name)>;
// The filter of a caller by its verified token (an empty one when unauthenticated). May fail when
// the rules cannot be read.
using ToolViewFn = std::function<Result<ToolFilter>(const Context& ctx, const TokenInfo& caller)>;

}  // namespace velmo::mcp
