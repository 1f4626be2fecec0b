/*
 * Sets up the listening socket, hands accepted connections to the plain or TLS starters, and takes
 * everything down again in stages. Listen does the steps that can fail, TLS files first and then
 * binding, so a Server exists only once it holds a port. Serve runs the I/O context on the calling
 * thread and any extra ones, while each accept normally arms the next. Shutdown works with the
 * connections through Impl: its mutex, busy count and conns map, whose changes wake the waits.
 * Stopping the I/O context is what makes Serve return.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/server_impl.h"

namespace velmo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Response Response::Text(int status, std::string_view message) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "text/plain; charset=utf-8");
  r.Header.Set("X-Content-Type-Options", "nosniff");
  r.Body = std::string(message) + "\n";
  return r;
}

// body must already be serialized JSON: it is moved in unchecked, and no line feed is added as in
// Text.
Response Response::JSON(int status, std::string body) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "application/json");
  r.Body = std::move(body);
  return r;
}

namespace {

// Splits "host:port"; an empty host means all interfaces.
Result<std::pair<std::string, uint16_t>> splitAddr(const std::string& addr) {
  // The last colon splits, so an IPv6 host keeps its own: "[::1]:8080" gives "[::1]" and 8080, and
  // the brackets are then cut to leave "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    // An empty or non-numeric port, or one too large for int, makes stoi throw; -1 sends it into
    // the same range error as 70000. Port 0 passes and lets the system pick one.
    port = -1;
  }
  if (port < 0 || port > 65535) return Fail("listen tcp {}: invalid port", addr);
  return std::make_pair(host, static_cast<uint16_t>(port));
}

// Lets the process hold as many connections as it is allowed to: the soft limit on open files
// (often 1024) is raised to the hard limit.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

// Answers a connection over the limit with 503 and closes it, without keeping anything of it.
void Server::Impl::refuse(tcp::socket socket) {
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  // Content-Length counts the message with its line feed, 27 + 1 = 28, and must change with the
  // text.
  static const std::string kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 28\r\n\r\ntoo many connections, retry\n";
  // This runs inside the accept handler, so a blocking write to a slow peer would hold up an I/O
  // thread.
  s->non_blocking(true);
  boost::system::error_code ec;
  s->write_some(asio::buffer(kAnswer), ec);  // a fresh socket's buffer takes it whole, or not at all
  s->shutdown(tcp::socket::shutdown_both, ec);
  s->close(ec);
}

// One accept is pending at a time, and the handler arms the next as its last step. That is why the
// limit check and ++open need no common lock: forget() can only lower open in between. Each socket
// gets its own strand, which serializes the handlers run through it when there are several I/O
// threads.
void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || isStopping()) return;
    if (ec) {
      // Out of file descriptors, say: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      // The lambda's copy of the pointer keeps the timer alive until it fires; destroying it
      // earlier would cancel the wait and call accept() without the pause.
      timer->async_wait([this, timer](boost::system::error_code) { accept(); });
      return;
    }
    if (open.load() >= options.Limits.MaxConnections) {
      refuse(std::move(socket));
    } else {
      // Counted before the connection starts; forget() gives the place back. Refused sockets are
      // not counted.
      ++open;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto endpoint = socket.remote_endpoint(ignored);
      std::string remote = ignored ? "" : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
      if (tls) {
        startTLSConnection(*this, std::move(socket), std::move(remote));
      } else {
        startPlainConnection(*this, std::move(socket), std::move(remote));
      }
    }
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an earlier finished Shutdown this call returns at once. When a handler never ended, its
// thread still uses Impl, so the pointer is released and the object leaked rather than freed under
// it.
Server::~Server() {
  if (!impl_) return;
  (void)Shutdown(std::chrono::seconds(5));
  if (impl_->abandoned) (void)impl_.release();
}

Result<std::unique_ptr<Server>> Server::Listen(const Options& options, Handler handler) {
  auto impl = std::make_unique<Impl>(options);
  impl->handler = std::move(handler);
  auto hp = splitAddr(options.Addr);
  if (!hp) return Fail(hp.error());
  // Setting either file turns TLS on, and then both must load: a certificate without a key is an
  // error, not a fallback to plain HTTP.
  if (!options.CertFile.empty() || !options.KeyFile.empty()) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(options.CertFile, ec);
    if (ec) return Fail("loading certificate {}: {}", options.CertFile, ec.message());
    impl->tls->use_private_key_file(options.KeyFile, asio::ssl::context::pem, ec);
    if (ec) return Fail("loading private key {}: {}", options.KeyFile, ec.message());
  }
  raiseFileLimit();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (hp->first.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp->second);
  } else {
    // make_address parses only numeric addresses, so "localhost" is mapped by hand and any other
    // host name is an error.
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
  // Lets the one IPv6 wildcard socket take IPv4 clients too. Like reuse_address, it has to be set
  // before bind.
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail("listen tcp {}: bind: {}", options.Addr, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp {}: {}", options.Addr, ec.message());
  impl->pool = std::make_unique<WorkerPool>(options.Limits.Workers, options.Limits.QueuedRequests);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Serve() {
  auto& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    if (impl.stopping) return;
  }
  auto guard = asio::make_work_guard(impl.io);
  asio::post(impl.io, [&impl] { impl.accept(); });
  // The work guard keeps the threads until Shutdown stops the context.
  std::vector<std::thread> threads;
  // Starts at 1 because this thread runs the context too: IOThreads = 1 creates no extra thread, 4
  // creates three.
  for (size_t i = 1; i < Impl::ioThreads(impl.options); ++i) threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& t : threads) t.join();
}

Server::Stats Server::CurrentStats() const { return {impl_->open.load(), impl_->pool->Threads(), impl_->pool->Busy()}; }

Status Server::Shutdown(Duration grace) {
  auto& impl = *impl_;
  // Takes strong references under mu but calls stop after releasing it: forget() locks the same
  // non-recursive mutex, so a connection that ended inside stop would deadlock.
  auto closeAll = [&](bool evenIfBusy) {
    std::vector<std::shared_ptr<ConnectionBase>> live;
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      for (auto& [_, weak] : impl.conns)
        if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->stop(evenIfBusy);
  };
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    // A repeated call after a finished shutdown, such as the destructor's, reports success even
    // when the first one ran past its grace.
    if (impl.stopping && impl.io.stopped()) return {};
    impl.stopping = true;
  }
  // Closing the acceptor ends the pending accept with operation_aborted, which stops the chain in
  // accept().
  asio::post(impl.io, [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  closeAll(false);
  Status result;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    // requestEnded() lowers busy and signals changed. Past the grace the lock is dropped, because
    // closeAll takes it again, and the handlers get 2 s more. The result stays an error even if
    // they finish in that time.
    if (!impl.changed.wait_for(lock, grace, [&] { return impl.busy == 0; })) {
      result = Fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
      lock.unlock();
      impl.ctx.Cancel();
      closeAll(true);
      lock.lock();
      impl.changed.wait_for(lock, std::chrono::seconds(2), [&] { return impl.busy == 0; });
    }
  }
  // Connections that finished their answer close themselves; the rest go now.
  closeAll(true);
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    impl.changed.wait_for(lock, std::chrono::seconds(2), [&] { return impl.conns.empty(); });
  }
  // Must follow the wait above: connections do their closing work on this context, and stopping it
  // earlier would leave them in conns.
  impl.io.stop();
  // Handlers still running past every limit keep the pool (and what it refers to) alive.
  if (!impl.pool->Stop(std::chrono::seconds(2))) {
    log::Error("http handlers still running after shutdown; leaving them behind");
    impl.abandoned = true;
  }
  return result;
}

}  // namespace velmo::http
