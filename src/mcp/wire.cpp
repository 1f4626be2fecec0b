/*
 * Builds JSON-RPC envelopes as text, turns a body into an HTTP response and decodes values sent by
 * clients. Error and Result insert the id, data and result unescaped, so these must already be
 * JSON text; only the error message is escaped here. Reply takes such a finished envelope and
 * chooses its framing from the request's Accept header. The functions share no mutable state.
 */
#include "mcp/wire.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmo::mcp::wire {

std::string Error(const std::string& idJSON, int code, std::string_view message, std::string_view dataJSON) {
  std::string out =
      "{\"jsonrpc\":\"2.0\",\"id\":" + idJSON + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  appendJSONString(out, message);
  if (!dataJSON.empty()) out.append(",\"data\":").append(dataJSON);
  out += "}}";
  return out;
}

std::string Result(const std::string& idJSON, std::string_view resultJSON) {
  static constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\",\"id\":", kMid = ",\"result\":";
  std::string out;
  out.reserve(kHead.size() + idJSON.size() + kMid.size() + resultJSON.size() + 1);
  out.append(kHead).append(idJSON).append(kMid).append(resultJSON).push_back('}');
  return out;
}

namespace {

bool acceptsEventStream(const http::Request& req) {
  for (const auto& v : req.Header.Values("Accept"))
    if (toLower(v).find("text/event-stream") != std::string::npos) return true;
  return false;
}

// Padding also yields -1, so DecodeBase64 has to deal with '=' before calling this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

http::Response Reply(const http::Request& req, std::string body) {
  if (acceptsEventStream(req)) {
    http::Response r;
    r.Header.Set("Content-Type", "text/event-stream");
    r.Header.Set("Cache-Control", "no-cache");
    r.Header.Set("X-Accel-Buffering", "no");
    // An SSE data line ends at a line break, so body must contain no raw one; the empty line after
    // it completes the event.
    static constexpr std::string_view kHead = "event: message\ndata: ";
    r.Body.reserve(kHead.size() + body.size() + 2);
    r.Body.append(kHead).append(body).append("\n\n");
    return r;
  }
  return http::Response::JSON(200, std::move(body));
}

std::optional<ClientInfo> ClientInfoFrom(const nlohmann::json& info) {
  // The client's name and version are copied into every audit entry of its calls, so they are
  // kept short whatever the client sends.
  constexpr size_t kMaxClientInfoBytes = 256;
  if (!info.is_object()) return std::nullopt;
  ClientInfo c;
  // A missing or non-string member leaves its field empty rather than rejecting the whole object.
  if (auto n = info.find("name"); n != info.end() && n->is_string())
    c.Name = truncateUTF8(n->get_ref<const std::string&>(), kMaxClientInfoBytes);
  if (auto v = info.find("version"); v != info.end() && v->is_string())
    c.Version = truncateUTF8(v->get_ref<const std::string&>(), kMaxClientInfoBytes);
  return c;
}

// Empty input succeeds with empty output. After a failure out may hold the groups decoded so far,
// so callers must test the return value first.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return false;
    }
    // "aGk=" has the values 26, 6, 36 and 0, which make 0x686900: the low byte is zero and "hi"
    // comes out. "aGl=" makes 0x686940 and is refused.
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits left over beside the padding must be zero, or two texts decode alike.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return false;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

}  // namespace velmo::mcp::wire
