// TLS for the tunnel, done with OpenSSL rather than by the gRPC library: the library's public
// API cannot raise the protocol floor to TLS 1.3. The client dials the edge, completes a mutually
// authenticated TLS 1.3 handshake, and relays the decrypted bytes to one end of a socket pair;
// gRPC runs plain HTTP/2 over the other end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

struct ssl_ctx_st;
struct ssl_st;

namespace velmo::tunnel {

// Where the edge lives, taken from the configured edge URL.
struct EdgeAddress {
  std::string Target;      // host part as written, with its port when one is given
  std::string ServerName;  // host without port or brackets (certificate name, SNI)
  std::string Port;        // the given port, or "443"
};

// Parses the edge URL ("https://" is assumed without a scheme). Fails with "invalid edge URL %q".
Result<EdgeAddress> parseEdgeURL(const std::string& edgeURL);

// The TLS settings and dial target of the tunnel.
struct TlsConfig {
  // Client context: TLS 1.3 at least, the agent's certificate and key, only the edge CA trusted,
  // ALPN "h2".
  std::shared_ptr<ssl_ctx_st> Ctx;
  EdgeAddress Edge;
};

// Builds the settings from the PEM texts kept in memory; errors say which part failed.
Result<TlsConfig> buildTlsConfig(const std::string& edgeURL, const std::string& certificatePEM,
                                 const std::string& privateKeyPEM, const std::string& caCertificatePEM);

// A TLS connection to the edge relayed to a plaintext socket. One thread moves bytes in both
// directions; it ends when either side closes or the object goes away.
class TlsPipe {
 public:
  // Dials cfg.Edge, verifies the edge's certificate against the CA and its name, and starts the
  // relay. Fails when ctx ends or timeout passes before the handshake completes.
  static Result<std::unique_ptr<TlsPipe>> Dial(const Context& ctx, const TlsConfig& cfg, Duration timeout);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  // Hands over the plaintext end (the caller owns it from then on).
  int ReleasePlainFd();
  // The negotiated protocol, for example "TLSv1.3".
  const std::string& Protocol() const { return protocol_; }

 private:
  TlsPipe() = default;
  void relay();
  void pump();

  ssl_st* ssl_ = nullptr;
  int tcpFd_ = -1;
  int relayFd_ = -1;  // our end of the pair
  int plainFd_ = -1;  // the end handed to gRPC
  int stopFd_ = -1;   // eventfd that ends the relay
  std::string protocol_;
  std::thread thread_;
};

}  // namespace velmo::tunnel
