// The TLS 1.2-only listener of the fake edge.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_edge.h"

namespace velmo::testing {

namespace {

// Loads a certificate and its private key into ctx; false when either fails to parse or is
// refused. The BIOs only view the strings' memory, so both strings must outlive them.
bool usePEM(SSL_CTX* ctx, const std::string& certPEM, const std::string& keyPEM) {
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references, so these are released on success and failure alike; both
  // calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

Tls12Edge::Tls12Edge(const EdgePki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The pointer is typed void, so the deleter has to cast back before freeing.
  ctx_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  // A client that insists on TLS 1.3 finds no common version, and its handshake ends up in
  // failed_.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!usePEM(ctx, pki.ServerCertPEM, pki.ServerKeyPEM)) {
    error_ = "loading the edge certificate";
    return;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "listening on loopback";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the context and socket that run uses are ready. After an early return there
  // is no thread to join.
  thread_ = std::thread([this] { run(); });
}

Tls12Edge::~Tls12Edge() {
  stop_ = true;
  // Joined before the close, so run never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

int Tls12Edge::completed() const { return completed_; }
int Tls12Edge::failed() const { return failed_; }

void Tls12Edge::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit is how soon an idle loop notices stop_.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled one at a time, so a silent client may block a read for five seconds
    // at most.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++completed_;
      SSL_shutdown(ssl);
    } else {
      ++failed_;
    }
    // OpenSSL's error queue belongs to the thread; clearing it keeps one failed handshake out of
    // the next.
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
  }
}

}  // namespace velmo::testing
