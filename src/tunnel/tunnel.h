// The agent tunnel: one outbound gRPC stream to the edge, mutually authenticated with TLS 1.3,
// over which the edge relays remote MCP requests. Each relayed request runs through the same
// in-process HTTP handler that local clients reach, with the caller the edge authenticated as
// the request's identity, and its response travels back as a frame.
//
// Thread-safety: a TunnelClient is immutable after construction; Serve, connect and handle may
// run on any thread. gRPC and OpenSSL stay inside the .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"
#include "http/server.h"

namespace velmo::http {
class WorkerPool;
}

namespace velmo::tunnel {

namespace v1 {
class TunnelFrame;
class Header;
}  // namespace v1
struct TlsConfig;

// Most bytes of a response body that travel back; a larger body becomes an error frame.
inline constexpr size_t kMaxResponseBody = 8 * 1024 * 1024;
// Largest gRPC message either way: a full-size body plus room for the frame's other fields.
inline constexpr size_t kMaxMessageBytes = kMaxResponseBody + 64 * 1024;
inline constexpr int kDefaultMaxConcurrent = 32;

class TunnelClient {
 public:
  struct Settings {
    std::string EdgeURL;  // "host:port" or a URL; https:// is assumed
    std::string AgentID;
    std::string CertificatePEM;                         // the agent's client certificate (and any intermediates)
    std::string PrivateKeyPEM;                          // its private key
    std::string CACertificatePEM;                       // the only authority trusted for the edge's certificate
    std::map<std::string, std::string> ConnectorPaths;  // connector id -> MCP path
    int MaxConcurrent = 0;                              // requests handled at once; <= 0: 32
    // How long the edge may take to accept the registration before the session is given up.
    Duration RegistrationTimeout = std::chrono::seconds(30);
    // How long dialling and the TLS handshake may take.
    Duration DialTimeout = std::chrono::seconds(30);
  };

  explicit TunnelClient(Settings settings);

  // Keeps the tunnel up until ctx ends: runs sessions, and after a failed one logs "agent tunnel
  // disconnected; retrying" and waits 1, 2, 4, ... 32 seconds. Returns once ctx has ended and
  // the requests still running have finished; never fails.
  void Serve(const Context& ctx, const http::Handler& handler);

  // One session, from dialling to the end of the stream. No error when the edge ended the
  // stream cleanly or ctx ended; otherwise what ended it. Returns after the requests it started
  // have finished (their answers are dropped once the session is gone).
  Status connect(const Context& ctx, const http::Handler& handler);

  // Runs one relayed request through handler and returns the frame to send back: the response,
  // or an error frame (unknown connector 404, no caller 401, body too large 502).
  v1::TunnelFrame handle(const http::Handler& handler, const v1::TunnelFrame& request) const;

  // The TLS settings and the dial target, from the PEM texts and the edge URL.
  Result<TlsConfig> tlsConfig() const;

  const Settings& settings() const { return s_; }

 private:
  Status runSession(const Context& ctx, const http::Handler& handler, http::WorkerPool& workers);

  Settings s_;
};

// The response headers that travel back to the edge: Content-Type, Mcp-Session-Id,
// Mcp-Protocol-Version and Cache-Control, one entry per value.
std::vector<v1::Header> responseHeaders(const Headers& header);

// The wait after one with the given length: doubled while under 30 seconds (1, 2, ... 32).
Duration nextBackoff(Duration wait);

}  // namespace velmo::tunnel
