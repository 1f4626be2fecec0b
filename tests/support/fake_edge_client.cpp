// MCP requests as the edge relays them.
#include "support/fake_edge.h"

namespace velmo::testing {

namespace v1 = tunnel::v1;

// Accepts either a bare JSON payload or an SSE one, and takes just the first data line of the
// latter.
std::string jsonRpcBody(const std::string& payload) {
  // SSE: "event: message\ndata: {...}\n\n"
  auto data = payload.find("data: ");
  if (data == std::string::npos) return payload;
  auto end = payload.find('\n', data);
  // The 6 is the length of the "data: " prefix. With {"a":1} in the framing above, data is 15 and
  // end is 28, so 7 characters are taken from position 21.
  return payload.substr(data + 6, end == std::string::npos ? std::string::npos : end - data - 6);
}

// Names are compared exactly, case included, and the first match wins.
std::string frameHeader(const Frame& frame, const std::string& name) {
  for (const auto& h : frame.headers())
    if (h.name() == name) return h.value();
  return {};
}

TunnelMcpClient::TunnelMcpClient(std::shared_ptr<EdgeSession> session, std::string connector, std::string subject)
    : session_(std::move(session)), connector_(std::move(connector)), subject_(std::move(subject)) {}

Frame TunnelMcpClient::request(const std::string& body) {
  Frame f;
  f.set_kind(v1::FRAME_KIND_MCP_REQUEST);
  // Answers are matched by this id, so it is unique within a client; the subject keeps apart
  // clients that share a session.
  f.set_request_id("req-" + std::to_string(++requests_) + "-" + subject_);
  f.set_connector_id(connector_);
  f.set_http_method("POST");
  f.set_payload(body);
  f.set_sent_unix_milli(1);
  auto header = [&](const std::string& name, const std::string& value) {
    auto* h = f.add_headers();
    h->set_name(name);
    h->set_value(value);
  };
  // Names as a remote client may write them; the agent canonicalises.
  header("content-type", "application/json");
  header("accept", "application/json, text/event-stream");
  header("Origin", "https://agents.example.com");
  // Empty until initialize has stored an id, so the first request goes out without either header.
  if (!sessionID_.empty()) {
    header("mcp-session-id", sessionID_);
    header("mcp-protocol-version", "2025-06-18");
  }
  // An empty subject sends a request with no caller identity at all.
  if (!subject_.empty()) {
    f.mutable_caller()->set_subject(subject_);
    f.mutable_caller()->add_scopes("mcp");
  }
  return f;
}

// Both arguments are pasted in unescaped, so paramsJSON must be a complete JSON value.
std::optional<Frame> TunnelMcpClient::rpc(const std::string& method, const std::string& paramsJSON) {
  int id = next_++;
  Frame f = request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                    paramsJSON + "}");
  // Copied first, because the frame is moved into send.
  std::string requestID = f.request_id();
  if (!session_->send(std::move(f))) return std::nullopt;
  return session_->awaitAnswer(requestID);
}

std::optional<Frame> TunnelMcpClient::initialize() {
  auto init =
      rpc("initialize",
          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"edge-client","version":"1.0"}})");
  if (!init) return init;
  // Stored before the notification is built, so that request already puts the session id in its
  // headers.
  sessionID_ = frameHeader(*init, "Mcp-Session-Id");
  Frame note = request(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::string requestID = note.request_id();
  // The notification uses up a frame id but no JSON-RPC id: on a new client the next rpc has id 2
  // in frame req-3.
  if (!session_->send(std::move(note)) || !session_->awaitAnswer(requestID)) return std::nullopt;
  return init;
}

}  // namespace velmo::testing
