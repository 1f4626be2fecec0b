#include "tunnel/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace velmo::tunnel {
namespace {

// The relay's buffers in each direction; past this it stops reading until the other side drains.
constexpr size_t kRelayBuffer = 256 * 1024;
constexpr int kPollTick = 200;  // ms; how often a dial notices the end of its context

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The oldest queued OpenSSL error as text, with the queue cleared.
std::string sslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the edge has closed
// the connection. The server ignores SIGPIPE for the whole process, but the tunnel must not
// depend on its host for that: while one of these lives, SIGPIPE is blocked on this thread, and
// one raised meanwhile is taken off the thread before the mask is restored, so a closed edge
// shows only as a failed write.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
  }
  ~NoSigpipe() {
    if (!blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

BioPtr memBio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

Status loadKeyPair(SSL_CTX* ctx, const std::string& certPEM, const std::string& keyPEM) {
  auto certs = memBio(certPEM);
  X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Fail("no certificate in the certificate PEM: {}", sslError("no PEM data"));
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return Fail(Error(sslError("certificate refused")));
  // Intermediate certificates after the leaf travel with it.
  while (X509Ptr extra{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)})
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return Fail(Error(sslError("chain certificate refused")));
  ERR_clear_error();
  auto keyBio = memBio(keyPEM);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("no private key in the key PEM: {}", sslError("no PEM data"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Fail("private key does not match the certificate: {}", sslError("mismatch"));
  return {};
}

Status loadRoots(SSL_CTX* ctx, const std::string& caPEM) {
  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it; no default roots are loaded
  auto bio = memBio(caPEM);
  int added = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  ERR_clear_error();
  if (added == 0) return Fail("loading agent tunnel CA");
  return {};
}

bool validPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string_view::npos &&
         std::stoi(std::string(p)) <= 65535;
}

bool ipLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for events on fd until the deadline or the end of ctx.
Status waitFd(const Context& ctx, int fd, short events, Context::Clock::time_point deadline, const char* what) {
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err().Wrap(what));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
    if (left <= 0) return Fail("{}: timed out", what);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollTick)));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Fail("{}: {}", what, std::strerror(errno));
  }
}

Result<int> dialTCP(const Context& ctx, const EdgeAddress& edge, Context::Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(edge.ServerName.c_str(), edge.Port.c_str(), &hints, &found); rc != 0)
    return Fail("resolving {}: {}", edge.ServerName, gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    setNonBlocking(fd);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      auto st = waitFd(ctx, fd, POLLOUT, deadline, "connecting");
      int err = 0;
      socklen_t len = sizeof err;
      if (st && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        // Frames are small and answered at once: waiting to coalesce them (Nagle) against the
        // peer's delayed acknowledgement costs 40 ms a request.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        freeaddrinfo(found);
        return fd;
      }
      lastError = st ? std::strerror(err) : st.error().message();
    } else {
      lastError = std::strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  return Fail("dialing {}: {}", edge.Target, lastError);
}

Status handshake(const Context& ctx, SSL* ssl, int fd, Context::Clock::time_point deadline) {
  while (true) {
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto st = waitFd(ctx, fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "TLS handshake"); !st)
        return st;
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return Fail("TLS handshake: edge certificate not trusted: {}", X509_verify_cert_error_string(verify));
    return Fail("TLS handshake: {}", sslError("connection closed by the edge"));
  }
}

// A byte buffer consumed from the front.
struct Buffer {
  std::string data;
  size_t begin = 0;
  size_t size() const { return data.size() - begin; }
  const char* front() const { return data.data() + begin; }
  void consume(size_t n) {
    begin += n;
    if (begin == data.size()) data.clear(), begin = 0;
  }
  void append(const char* p, size_t n) {
    if (begin > 0 && begin >= data.size() / 2) data.erase(0, begin), begin = 0;
    data.append(p, n);
  }
};

}  // namespace

Result<EdgeAddress> parseEdgeURL(const std::string& edgeURL) {
  auto invalid = [&] { return Fail("invalid edge URL {}", quote(RedactURL(edgeURL))); };
  std::string url = edgeURL.find("://") == std::string::npos ? "https://" + edgeURL : edgeURL;
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return invalid();
  auto scheme = url.find("://");
  std::string authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  EdgeAddress out;
  out.Target = authority;
  std::string port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) return invalid();
    out.ServerName = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1)))) return invalid();
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = authority.find(':');
    out.ServerName = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (!validPort(port)) return invalid();
    }
  }
  if (out.ServerName.empty()) return invalid();
  out.Port = port.empty() ? "443" : port;
  return out;
}

Result<TlsConfig> buildTlsConfig(const std::string& edgeURL, const std::string& certificatePEM,
                                 const std::string& privateKeyPEM, const std::string& caCertificatePEM) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail("creating TLS context: {}", sslError("out of memory"));
  if (auto st = loadKeyPair(ctx.get(), certificatePEM, privateKeyPEM); !st)
    return Fail(st.error().Wrap("loading agent tunnel certificate"));
  if (auto st = loadRoots(ctx.get(), caCertificatePEM); !st) return Fail(st.error());
  auto edge = parseEdgeURL(edgeURL);
  if (!edge) return Fail(edge.error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TlsConfig{std::move(ctx), std::move(*edge)};
}

Result<std::unique_ptr<TlsPipe>> TlsPipe::Dial(const Context& ctx, const TlsConfig& cfg, Duration timeout) {
  auto deadline = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout);
  std::unique_ptr<TlsPipe> pipe(new TlsPipe());
  auto fd = dialTCP(ctx, cfg.Edge, deadline);
  if (!fd) return Fail(fd.error());
  pipe->tcpFd_ = *fd;
  pipe->ssl_ = SSL_new(cfg.Ctx.get());
  if (pipe->ssl_ == nullptr) return Fail("creating TLS connection: {}", sslError("out of memory"));
  SSL_set_fd(pipe->ssl_, pipe->tcpFd_);
  const std::string& name = cfg.Edge.ServerName;
  if (ipLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pipe->ssl_), name.c_str());
  } else {
    SSL_set_tlsext_host_name(pipe->ssl_, name.c_str());
    SSL_set1_host(pipe->ssl_, name.c_str());
  }
  Status shaken;
  {
    NoSigpipe quiet;
    shaken = handshake(ctx, pipe->ssl_, pipe->tcpFd_, deadline);
  }
  if (!shaken) return Fail(shaken.error().Wrap("connecting to edge " + cfg.Edge.Target));
  pipe->protocol_ = SSL_get_version(pipe->ssl_);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Fail("creating the tunnel socket pair: {}", std::strerror(errno));
  pipe->relayFd_ = pair[0];
  pipe->plainFd_ = pair[1];
  setNonBlocking(pipe->relayFd_);
  pipe->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pipe->stopFd_ < 0) return Fail("creating the tunnel stop event: {}", std::strerror(errno));
  pipe->thread_ = std::thread([p = pipe.get()] { p->relay(); });
  return pipe;
}

TlsPipe::~TlsPipe() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (ssl_ != nullptr) SSL_free(ssl_);
  for (int fd : {tcpFd_, relayFd_, plainFd_, stopFd_})
    if (fd >= 0) close(fd);
}

int TlsPipe::ReleasePlainFd() { return std::exchange(plainFd_, -1); }

// Moves bytes both ways until one side closes, fails, or the stop event fires. TLS calls may
// want the other direction of the socket (key updates, session tickets), so every pass tries all
// four moves and then waits for whatever the stalled ones asked for.
void TlsPipe::relay() {
  NoSigpipe quiet;
  pump();
  // Both ends learn that the tunnel is gone: gRPC through the pair, the edge through TCP.
  shutdown(relayFd_, SHUT_RDWR);
  shutdown(tcpFd_, SHUT_RDWR);
}

void TlsPipe::pump() {
  Buffer toPlain, toTls;
  char buf[16384];
  bool tlsEnded = false, plainEnded = false;
  while (true) {
    bool tlsRead = false, tlsWrite = false, plainRead = false, plainWrite = false, moved = false;
    while (!tlsEnded && toPlain.size() < kRelayBuffer) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
      if (r == 1) {
        toPlain.append(buf, n);
        moved = true;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        tlsRead = true;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        tlsWrite = true;
      } else {
        tlsEnded = true;  // closed by the edge, or the connection failed
      }
      break;
    }
    while (toPlain.size() > 0) {
      ssize_t w = send(relayFd_, toPlain.front(), toPlain.size(), MSG_NOSIGNAL);
      if (w > 0) {
        toPlain.consume(static_cast<size_t>(w));
        moved = true;
        continue;
      }
      if (errno == EAGAIN || errno == EINTR) {
        plainWrite = true;
        break;
      }
      return;
    }
    if (tlsEnded && toPlain.size() == 0) return;
    while (!plainEnded && toTls.size() < kRelayBuffer) {
      ssize_t r = recv(relayFd_, buf, sizeof buf, 0);
      if (r > 0) {
        toTls.append(buf, static_cast<size_t>(r));
        moved = true;
        continue;
      }
      if (r == 0) {
        plainEnded = true;
      } else if (errno == EAGAIN || errno == EINTR) {
        plainRead = true;
      } else {
        plainEnded = true;
      }
      break;
    }
    while (toTls.size() > 0) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, toTls.front(), toTls.size(), &n);
      if (r == 1) {
        toTls.consume(n);
        moved = true;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        tlsRead = true;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        tlsWrite = true;
      } else {
        return;
      }
      break;
    }
    if (plainEnded && toTls.size() == 0) {
      SSL_shutdown(ssl_);
      return;
    }
    // Bytes moved: a full buffer may have room again, so try everything once more before waiting.
    if (moved) continue;
    // A socket with nothing to wait for is left out, so a hang-up on it cannot spin the loop.
    auto entry = [](int fd, bool in, bool out) {
      short events = static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0));
      return pollfd{events != 0 ? fd : -1, events, 0};
    };
    pollfd fds[3] = {entry(tcpFd_, tlsRead, tlsWrite), entry(relayFd_, plainRead, plainWrite), {stopFd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
  }
}

}  // namespace velmo::tunnel
