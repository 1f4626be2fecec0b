// Frames the agent sends, and the header and queue helpers of a session. Internal to the tunnel
// module (and its tests): it pulls in the generated protocol code.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/v1/tunnel.pb.h"

namespace velmo::tunnel {

// The error payloads of the frames the agent sends instead of a handler response.
inline constexpr std::string_view kConnectorNotConfigured = R"({"error":"connector is not configured"})";
inline constexpr std::string_view kCallerRequired = R"({"error":"trusted caller identity is required"})";
inline constexpr std::string_view kResponseUnreadable = R"({"error":"agent response could not be read"})";
inline constexpr std::string_view kResponseTooLarge = R"({"error":"agent response exceeds tunnel size limit"})";
inline constexpr std::string_view kConcurrencyLimit = R"({"error":"agent concurrency limit reached"})";

int64_t unixMilliNow();
// A random (version 4) UUID in its 36-character text form.
std::string newUUID();
// "content-type" -> "Content-Type"; names with characters outside a header token stay as given.
std::string canonicalHeaderKey(std::string_view name);

v1::TunnelFrame registerFrame(const std::string& agentID, const std::string& sessionID);
v1::TunnelFrame pongFrame(const std::string& agentID);
// An error frame answering request; withConnector copies its connector_id.
v1::TunnelFrame errorFrame(const std::string& agentID, const v1::TunnelFrame& request, int status,
                           std::string_view payload, bool withConnector);

// The frames waiting for a session's sender. Control frames (pongs, refusals) have a lane and
// room of their own and go first, so a lane full of responses never delays an answer to a ping.
class SendQueue {
 public:
  enum class Lane { kControl, kResponse };
  explicit SendQueue(size_t room) : room_(room) {}

  // Waits for room in the lane; false (frame dropped) once the queue is closed.
  bool Put(v1::TunnelFrame frame, Lane lane);
  // The next frame, control first; waits for one; nothing once closed.
  std::optional<v1::TunnelFrame> Take();
  void Close();

 private:
  const size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<v1::TunnelFrame> control_, responses_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

}  // namespace velmo::tunnel
