/*
 * Builds the frames the agent sends and queues them for the session's sender. The frame builders
 * fill in protobuf messages, and SendQueue carries the finished frames between threads: Put blocks
 * while its lane is full, Take empties the control lane before the response lane, and Close wakes
 * everyone who is waiting. One mutex and one condition variable serve both lanes, so a waiter that
 * wakes has to check its own condition again.
 */
#include "tunnel/frames.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace velmo::tunnel {

int64_t unixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a tunnel session id");
  // The high half of byte 6 becomes the version, 4, so 0xab turns into 0x4b. The top two bits of
  // byte 8 become the variant, binary 10, so 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenPunct.find(c) == std::string_view::npos)
      return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // A letter is raised at the start and after each hyphen, lowered elsewhere: "mcp-SESSION-id"
    // gives "Mcp-Session-Id".
    upper = c == '-';
  }
  return out;
}

v1::TunnelFrame registerFrame(const std::string& agentID, const std::string& sessionID) {
  v1::TunnelFrame f;
  f.set_kind(v1::FRAME_KIND_REGISTER);
  f.set_agent_id(agentID);
  f.set_session_id(sessionID);
  f.set_sent_unix_milli(unixMilliNow());
  return f;
}

v1::TunnelFrame pongFrame(const std::string& agentID) {
  v1::TunnelFrame f;
  f.set_kind(v1::FRAME_KIND_PONG);
  f.set_agent_id(agentID);
  f.set_sent_unix_milli(unixMilliNow());
  return f;
}

v1::TunnelFrame errorFrame(const std::string& agentID, const v1::TunnelFrame& request, int status,
                           std::string_view payload, bool withConnector) {
  v1::TunnelFrame f;
  f.set_kind(v1::FRAME_KIND_ERROR);
  f.set_agent_id(agentID);
  f.set_request_id(request.request_id());
  if (withConnector) f.set_connector_id(request.connector_id());
  f.set_http_status(status);
  f.set_payload(std::string(payload));
  return f;
}

bool SendQueue::Put(v1::TunnelFrame frame, Lane lane) {
  std::unique_lock<std::mutex> lock(mu_);
  auto& q = lane == Lane::kControl ? control_ : responses_;
  cv_.wait(lock, [&] { return closed_ || q.size() < room_; });
  if (closed_) return false;
  q.push_back(std::move(frame));
  // Producers and the consumer wait on the same variable; waking just one could pick a producer
  // whose lane is still full.
  cv_.notify_all();
  return true;
}

std::optional<v1::TunnelFrame> SendQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !control_.empty() || !responses_.empty(); });
  // Tested before the lanes, so frames still queued at Close are not handed out.
  if (closed_) return std::nullopt;
  auto& q = !control_.empty() ? control_ : responses_;
  v1::TunnelFrame f = std::move(q.front());
  q.pop_front();
  cv_.notify_all();
  return f;
}

void SendQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace velmo::tunnel
