// JSON-RPC message framing shared by the session and the stateless request paths of the
// streamable HTTP transport.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "mcp/types.h"

namespace velmo::mcp::wire {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kSessionError = -32000;
inline constexpr int kSessionNotFound = -32001;
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// {"jsonrpc":"2.0","id":<idJSON>,"error":{"code":..,"message":..[,"data":<dataJSON>]}}
std::string Error(const std::string& idJSON, int code, std::string_view message, std::string_view dataJSON = {});
// {"jsonrpc":"2.0","id":<idJSON>,"result":<resultJSON>}, built in one buffer of the right size.
std::string Result(const std::string& idJSON, std::string_view resultJSON);

// The reply to one request: an SSE stream of one message when the client accepts
// text/event-stream, plain JSON otherwise.
http::Response Reply(const http::Request& req, std::string body);

// A client's name and version from its clientInfo object, cut to a sane length; none when info
// is not an object.
std::optional<ClientInfo> ClientInfoFrom(const nlohmann::json& info);

// Strict standard Base64 (padding required, no white space); false on anything else.
bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace velmo::mcp::wire
