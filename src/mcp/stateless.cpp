// The stateless request path (revision 2026-07-28): no handshake and no session; each request
// carries its protocol version and client capabilities in params._meta, and the transport
// headers mirror the body so that intermediaries can route on them without reading it. A
// header that disagrees with the body is refused, since something in front of us may have
// acted on the header.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "mcp/message.h"
#include "mcp/wire.h"

namespace velmo::mcp {

namespace {

using namespace wire;

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

// Callers pass dataJSON as finished JSON text, since it goes into the error unescaped; when it is
// empty the error has no data member.
http::Response refuse(int status, const std::string& idJSON, int code, std::string_view message,
                      std::string_view dataJSON = {}) {
  return http::Response::JSON(status, wire::Error(idJSON, code, message, dataJSON));
}

http::Response mismatch(const std::string& idJSON, std::string_view message) {
  return refuse(400, idJSON, kHeaderMismatch, fmt::format("Header mismatch: {}", message));
}

// A header value as it may stand in an HTTP field: visible ASCII, space and tab.
bool plainHeaderValue(std::string_view v) {
  // Bytes from 0x80 up fail either way: as a signed char they are negative, as an unsigned one
  // they exceed 0x7E. An empty value passes.
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The value an Mcp-Name header stands for, with the "=?base64?...?=" form decoded; nullopt when
// it cannot be read.
std::optional<std::string> headerValue(std::string_view v) {
  constexpr std::string_view kPrefix = "=?base64?", kSuffix = "?=";
  if (!plainHeaderValue(v)) return std::nullopt;
  // The length test keeps prefix and suffix from sharing a character. "=?base64?=" has 10
  // characters, starts with the one and ends with the other, but 10 - 9 - 2 would wrap around in
  // the substr below; it is taken literally instead.
  if (v.size() < kPrefix.size() + kSuffix.size() || !v.starts_with(kPrefix) || !v.ends_with(kSuffix))
    return std::string(v);
  std::string out;
  // "=?base64?aGk=?=" gives "hi". The decoded bytes are not held to plainHeaderValue, so a name
  // outside visible ASCII can be carried this way.
  if (!DecodeBase64(v.substr(kPrefix.size(), v.size() - kPrefix.size() - kSuffix.size()), out)) return std::nullopt;
  return out;
}

std::string allVersionsJSON() {
  nlohmann::json all = kStatelessProtocolVersions;
  for (const auto& v : kSupportedProtocolVersions) all.push_back(v);
  return all.dump();
}

}  // namespace

// Splices members in front of those of resultJSON without parsing it, so resultJSON must be a JSON
// object whose first character is its opening brace. {"content":[]} becomes
// {"resultType":"complete","_meta":{...},"content":[]}. publicScope matters only when cacheable is
// set.
std::string StreamableHTTP::statelessResult(std::string_view resultJSON, bool cacheable, bool publicScope) const {
  std::string out = "{\"resultType\":\"complete\",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":{\"name\":";
  appendJSONString(out, server_->Name());
  out += ",\"version\":";
  appendJSONString(out, server_->Version());
  // Closes serverInfo and _meta only; the outer object stays open and is ended by the closing
  // brace that comes with resultJSON.
  out += "}}";
  if (cacheable) {
    out += ",\"ttlMs\":" + std::to_string(kListTTLMillis);
    out += publicScope ? ",\"cacheScope\":\"public\"" : ",\"cacheScope\":\"private\"";
  }
  std::string_view rest = resultJSON.substr(1);  // past the opening brace
  // For "{}" the rest is just "}", and a comma before it would be invalid JSON.
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos && rest.front() != '}') out.push_back(',');
  out.append(rest);
  return out;
}

// Checks run from the envelope inwards: _meta, version, method, then the tool name. Failures of
// _meta, version or header agreement answer with HTTP 400 and an unknown method with 404, while
// errors in listing tools or in the name parameter go through Reply as JSON-RPC errors.
http::Response StreamableHTTP::postStateless(http::Request& req, Message& msg) {
  const std::string& id = msg.IDJSON;
  // Tested before anything else, so a notification gets 202 even if its _meta is missing or its
  // headers disagree.
  if (!msg.HasID) {  // no notification means anything here; accepted and dropped
    http::Response r;
    r.Status = 202;
    return r;
  }

  // Points into msg.Params, as do the iterators and the reference taken from it below, so Params
  // must not be modified while they are in use.
  const nlohmann::json* meta = nullptr;
  if (msg.Params.is_object())
    if (auto it = msg.Params.find("_meta"); it != msg.Params.end() && it->is_object()) meta = &*it;
  if (meta == nullptr)
    return refuse(400, id, kInvalidParams,
                  fmt::format("Invalid params: params._meta with {} is required", kMetaVersion));
  auto version = meta->find(kMetaVersion);
  if (version == meta->end() || !version->is_string())
    return refuse(400, id, kInvalidParams, fmt::format("Invalid params: _meta.{} must be a string", kMetaVersion));
  // Only presence and type are checked; an empty object is enough.
  auto capabilities = meta->find(kMetaCapabilities);
  if (capabilities == meta->end() || !capabilities->is_object())
    return refuse(400, id, kInvalidParams,
                  fmt::format("Invalid params: _meta.{} must be an object", kMetaCapabilities));
  const std::string& requested = version->get_ref<const std::string&>();

  // Agreement is checked before support, so an unsupported version whose header differs is
  // reported as a mismatch.
  if (!req.Header.Has("Mcp-Protocol-Version")) return mismatch(id, "MCP-Protocol-Version header is required");
  std::string headerVersion = req.Header.Get("Mcp-Protocol-Version");
  if (headerVersion != requested)
    return mismatch(id, fmt::format("MCP-Protocol-Version header value {} does not match body value {}",
                                    quote(headerVersion), quote(requested)));
  if (std::find(kStatelessProtocolVersions.begin(), kStatelessProtocolVersions.end(), requested) ==
      kStatelessProtocolVersions.end()) {
    // The list is parsed back so that "supported" becomes a JSON array and not a string containing
    // one.
    nlohmann::json data = {{"supported", nlohmann::json::parse(allVersionsJSON())}, {"requested", requested}};
    return refuse(400, id, kUnsupportedProtocolVersion, "Unsupported protocol version", data.dump());
  }

  if (!req.Header.Has("Mcp-Method")) return mismatch(id, "Mcp-Method header is required");
  std::string headerMethod = req.Header.Get("Mcp-Method");
  if (headerMethod != msg.Method)
    return mismatch(id, fmt::format("Mcp-Method header value {} does not match body value {}", quote(headerMethod),
                                    quote(msg.Method)));

  if (msg.Method == "server/discover") return discover(req, msg);
  if (msg.Method == "tools/list") {
    auto page = listPage(req, msg);
    if (!page) return Reply(req, wire::Error(id, page.error().Code, page.error().Message));
    // The list is marked public only when open_ is set; otherwise its cacheScope is private.
    return Reply(req, wire::Result(id, statelessResult(**page, true, open_)));
  }
  if (msg.Method != "tools/call") return refuse(404, id, kMethodNotFound, "Method not found: " + msg.Method);

  auto name = msg.Params.find("name");
  if (name == msg.Params.end() || !name->is_string())
    return Reply(req, wire::Error(id, kInvalidParams, "Invalid params: name must be a string"));
  if (!req.Header.Has("Mcp-Name")) return mismatch(id, "Mcp-Name header is required for tools/call");
  auto headerName = headerValue(req.Header.Get("Mcp-Name"));
  if (!headerName) return mismatch(id, "Mcp-Name header value is not a valid header value or Base64 form");
  // The comparison uses the decoded header, so the plain and the Base64 form of one name both
  // match the body.
  if (*headerName != name->get_ref<const std::string&>())
    return mismatch(id, fmt::format("Mcp-Name header value {} does not match body value {}", quote(*headerName),
                                    quote(name->get_ref<const std::string&>())));

  std::optional<ClientInfo> client;
  // Client information is optional: when it is missing or not an object, client stays empty and
  // the call goes on.
  if (auto info = meta->find(kMetaClientInfo); info != meta->end()) client = ClientInfoFrom(*info);
  // The function given to callTool adds the stateless members to a result; with cacheable false it
  // writes neither ttlMs nor cacheScope.
  return callTool(req, msg, std::move(client),
                  [this](std::string result) { return statelessResult(result, false, false); });
}

http::Response StreamableHTTP::discover(const http::Request& req, const Message& msg) const {
  // Nothing in this text depends on the caller, hence the public scope whatever open_ says.
  std::string body =
      "{\"supportedVersions\":" + allVersionsJSON() + ",\"capabilities\":{\"tools\":{\"listChanged\":false}}}";
  return Reply(req, wire::Result(msg.IDJSON, statelessResult(body, true, true)));
}

}  // namespace velmo::mcp
