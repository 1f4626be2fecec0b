#include "http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

namespace velmo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Response Response::Text(int status, std::string_view message) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "text/plain; charset=utf-8");
  r.Header.Set("X-Content-Type-Options", "nosniff");
  r.Body = std::string(message) + "\n";
  return r;
}

Response Response::JSON(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "application/json");
  r.Body = std::move(body);
  return r;
}

struct Connection {
  int fd = -1;
  bool busy = false;  // guarded by Server::Impl::mu
};

struct Server::Impl {
  Options options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  Context ctx = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable idle;
  std::set<std::shared_ptr<Connection>> conns;  // guarded by mu
  bool stopping = false;                        // guarded by mu

  template <typename Stream>
  void serveStream(Stream& stream, const std::shared_ptr<Connection>& conn, const std::string& remote);
  void serveConnection(tcp::socket socket);
  Request toRequest(bhttp::request<bhttp::string_body>& msg, const std::string& remote);
};

namespace {

void closeFd(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Splits "host:port"; an empty host means all interfaces.
Result<std::pair<std::string, uint16_t>> splitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return Fail("listen tcp {}: invalid port", addr);
  return std::make_pair(host, static_cast<uint16_t>(port));
}

}  // namespace

Request Server::Impl::toRequest(bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  auto q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
  for (const auto& field : msg) req.Header.Add(std::string(field.name_string()), std::string(field.value()));
  req.Host = std::string(msg[bhttp::field::host]);
  req.Body = std::move(msg.body());
  req.RemoteAddr = remote;
  req.TLS = tls != nullptr;
  req.Ctx = Context::WithCancel(ctx);
  return req;
}

template <typename Stream>
void Server::Impl::serveStream(Stream& stream, const std::shared_ptr<Connection>& conn, const std::string& remote) {
  beast::flat_buffer buffer;
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::body_limit) {
      Response tooLarge = Response::Text(413, "request body too large");
      bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
      for (const auto& [k, v] : tooLarge.Header.Entries()) res.set(k, v);
      res.body() = tooLarge.Body;
      res.keep_alive(false);
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      return;
    }
    if (ec) return;  // closed, reset, or malformed
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      conn->busy = true;
    }
    auto msg = parser.release();
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();
    Request req = toRequest(msg, remote);
    Response out;
    try {
      out = handler(req);
    } catch (const std::exception& e) {
      log::Error("http handler failed", {{"path", req.Path}, {"error", e.what()}});
      out = Response::Text(500, "internal server error");
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.Status), version};
    for (const auto& [k, v] : out.Header.Entries()) res.insert(k, v);
    res.body() = std::move(out.Body);
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = stopping;
    }
    res.keep_alive(keepAlive && !stop);
    res.prepare_payload();
    bhttp::write(stream, res, ec);
    {
      std::lock_guard<std::mutex> lock(mu);
      conn->busy = false;
      stop = stopping;
    }
    idle.notify_all();
    if (ec || !keepAlive || stop) return;
  }
}

void Server::Impl::serveConnection(tcp::socket socket) {
  auto conn = std::make_shared<Connection>();
  conn->fd = socket.native_handle();
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  std::string remote = ec ? "" : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    conns.insert(conn);
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (tls) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      serveStream(stream, conn, remote);
      stream.shutdown(ec);
    }
    stream.next_layer().close(ec);
  } else {
    serveStream(socket, conn, remote);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(conn);
  idle.notify_all();  // under the lock: Shutdown may destroy this object once it sees no connections
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) (void)Shutdown(std::chrono::seconds(5));
}

Result<std::unique_ptr<Server>> Server::Listen(const Options& options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  auto hp = splitAddr(options.Addr);
  if (!hp) return Fail(hp.error());
  if (!options.CertFile.empty() || !options.KeyFile.empty()) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(options.CertFile, ec);
    if (ec) return Fail("loading certificate {}: {}", options.CertFile, ec.message());
    impl->tls->use_private_key_file(options.KeyFile, asio::ssl::context::pem, ec);
    if (ec) return Fail("loading private key {}: {}", options.KeyFile, ec.message());
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (hp->first.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp->second);
  } else {
    auto addr = asio::ip::make_address(hp->first == "localhost" ? "127.0.0.1" : hp->first, ec);
    if (ec) return Fail("listen tcp {}: {}", options.Addr, ec.message());
    ep = tcp::endpoint(addr, hp->second);
  }
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && hp->first.empty()) {  // no IPv6 here: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), hp->second);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail("listen tcp {}: {}", options.Addr, ec.message());
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail("listen tcp {}: bind: {}", options.Addr, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp {}: {}", options.Addr, ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Serve() {
  auto& impl = *impl_;
  while (true) {
    tcp::socket socket(impl.io);
    beast::error_code ec;
    impl.acceptor.accept(socket, ec);
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      if (impl.stopping) return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of file descriptors
      continue;
    }
    std::thread([&impl, s = std::move(socket)]() mutable { impl.serveConnection(std::move(s)); }).detach();
  }
}

Status Server::Shutdown(Duration grace) {
  auto& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    if (impl.stopping && impl.conns.empty()) return {};
    impl.stopping = true;
    for (const auto& c : impl.conns)
      if (!c->busy) closeFd(c->fd);
  }
  beast::error_code ec;
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  impl.acceptor.close(ec);
  std::unique_lock<std::mutex> lock(impl.mu);
  bool drained = impl.idle.wait_for(lock, grace, [&] {
    for (const auto& c : impl.conns)
      if (!c->busy) closeFd(c->fd);
    return impl.conns.empty();
  });
  if (drained) return {};
  impl.ctx.Cancel();
  for (const auto& c : impl.conns) closeFd(c->fd);
  impl.idle.wait_for(lock, std::chrono::seconds(2), [&] { return impl.conns.empty(); });
  return Fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
}

}  // namespace velmo::http
