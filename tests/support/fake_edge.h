// A stand-in for the remote edge that agents keep their tunnel open to: a real gRPC server on
// loopback, built from the tunnel's .proto, speaking TLS with client-certificate verification
// against a throwaway CA. Tests script it: accept, refuse or ignore registrations, relay MCP
// requests, ping, cancel, end or drop a stream. A second, TLS 1.2-only listener checks that the
// agent refuses older protocol versions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "tunnel/v1/tunnel.pb.h"

namespace velmo::testing {

using Frame = tunnel::v1::TunnelFrame;
using namespace std::chrono_literals;

// Throwaway certificates made with the openssl command: a CA, the edge's server certificate for
// localhost and 127.0.0.1, an agent certificate from that CA, and one from a stranger CA.
struct EdgePki {
  std::string CaPEM, ServerCertPEM, ServerKeyPEM;
  std::string AgentCertPEM, AgentKeyPEM;
  std::string StrangerCaPEM, StrangerCertPEM, StrangerKeyPEM;
  std::string error;  // empty when everything was made

  static EdgePki Make(const TempDir& dir);
};

// One agent stream as the edge sees it.
class EdgeSession {
 public:
  struct State;
  explicit EdgeSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const Frame& registration() const;
  // Queues a frame to the agent; false once the stream is gone.
  bool send(Frame frame);
  // The next frame from the agent (after the registration), or nothing by the timeout or at
  // the end of the stream.
  std::optional<Frame> receive(std::chrono::milliseconds timeout = 10s);
  // The frame answering requestID; other frames stay queued for receive.
  std::optional<Frame> awaitAnswer(const std::string& requestID, std::chrono::milliseconds timeout = 30s);
  // Ends the stream cleanly (status OK) or as a failure (status UNAVAILABLE).
  void finish();
  void drop();
  // Waits for the stream to be over.
  bool waitEnded(std::chrono::milliseconds timeout = 10s);

 private:
  std::shared_ptr<State> state_;
};

class FakeEdge {
 public:
  enum class Registration {
    kAccept,        // answer FRAME_KIND_REGISTERED
    kRefuseFrame,   // answer with an error frame
    kRefuseStatus,  // end the stream with PERMISSION_DENIED
    kSilent,        // never answer
  };

  explicit FakeEdge(const EdgePki& pki, Registration registration = Registration::kAccept);
  ~FakeEdge();
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The address an agent is given: "localhost:<port>".
  std::string url() const { return "localhost:" + std::to_string(port_); }

  void setRegistration(Registration r);
  // The next stream whose registration frame arrived (whatever the answer).
  std::shared_ptr<EdgeSession> nextSession(std::chrono::milliseconds timeout = 15s);
  size_t registrations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string error_;
};

// A TLS listener that speaks TLS 1.2 at most, with the edge's certificate; it only handshakes.
class Tls12Edge {
 public:
  explicit Tls12Edge(const EdgePki& pki);
  ~Tls12Edge();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string url() const { return "localhost:" + std::to_string(port_); }
  int port() const { return port_; }
  int completed() const;  // handshakes that succeeded
  int failed() const;     // handshakes that did not

 private:
  void run();
  int listenFd_ = -1, port_ = 0;
  std::shared_ptr<void> ctx_;
  std::atomic<bool> stop_{false};
  std::atomic<int> completed_{0}, failed_{0};
  std::thread thread_;
  std::string error_;
};

// MCP over the tunnel the way a remote client's request arrives at the agent: builds the
// MCP_REQUEST frames (JSON-RPC body, MCP headers, caller identity) and reads the answers.
class TunnelMcpClient {
 public:
  TunnelMcpClient(std::shared_ptr<EdgeSession> session, std::string connector, std::string subject);
  // initialize + notifications/initialized; the session id is kept for later requests.
  std::optional<Frame> initialize();
  // One JSON-RPC request; the answer frame.
  std::optional<Frame> rpc(const std::string& method, const std::string& paramsJSON);
  const std::string& sessionID() const { return sessionID_; }
  // The frame for one request with the given body (for tests that alter it before sending).
  Frame request(const std::string& body);

 private:
  std::shared_ptr<EdgeSession> session_;
  std::string connector_, subject_, sessionID_;
  int next_ = 1;      // JSON-RPC ids
  int requests_ = 0;  // frame request ids
};

// The JSON-RPC message in a response body (SSE framing removed).
std::string jsonRpcBody(const std::string& payload);
// The first value of a frame header, or empty.
std::string frameHeader(const Frame& frame, const std::string& name);

}  // namespace velmo::testing
