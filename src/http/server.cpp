#include "http/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "http/worker_pool.h"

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

namespace {

// What the server needs to know about each open connection to stop it.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection unless a request of it is being handled; the connection then ends
  // after its answer. Runs on the connection's strand.
  virtual void stop(bool evenIfBusy) = 0;
};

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

std::chrono::steady_clock::duration steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

bhttp::response<bhttp::string_body> toBeast(Response out, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.Status), version};
  for (const auto& [k, v] : out.Header.Entries()) res.insert(k, v);
  res.body() = std::move(out.Body);
  return res;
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

struct Server::Impl {
  explicit Impl(const Options& o) : options(o), io(static_cast<int>(std::clamp<size_t>(o.Limits.IOThreads, 1, 64))) {}

  Options options;
  Handler handler;
  Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<asio::ssl::context> tls;

  // Declared before the I/O context: connections still queued in it at destruction unregister
  // themselves here.
  std::mutex mu;
  std::condition_variable changed;
  std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;  // guarded by mu
  size_t busy = 0;        // requests with the handler or being answered; guarded by mu
  bool stopping = false;  // guarded by mu
  std::atomic<size_t> open{0};

  asio::io_context io;  // its concurrency hint is the number of I/O threads
  tcp::acceptor acceptor{io};
  std::unique_ptr<WorkerPool> pool;  // after io: its threads post answers into it
  // A handler outlived every limit at shutdown: its thread still uses this object, which is then
  // never freed.
  bool abandoned = false;

  void accept();
  void refuse(tcp::socket socket);
  template <typename Stream>
  void startConnection(Stream stream, std::string remote);
  void forget(ConnectionBase* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
    --open;
    changed.notify_all();
  }
  bool isStopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping;
  }
  void requestStarted() {
    std::lock_guard<std::mutex> lock(mu);
    ++busy;
  }
  void requestEnded() {
    std::lock_guard<std::mutex> lock(mu);
    --busy;
    changed.notify_all();
  }
};

namespace {

template <typename Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Server::Impl& server, Stream stream, std::string remote)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)) {}
  ~Connection() override { server_.forget(this); }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readHeader(server_.options.Limits.HeaderTimeout);
    } else {
      beast::get_lowest_layer(stream_).expires_after(steady(server_.options.Limits.HeaderTimeout));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readHeader(self->server_.options.Limits.HeaderTimeout);
      });
    }
  }

  void stop(bool evenIfBusy) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), evenIfBusy] {
      if (!self->handling_ || evenIfBusy) self->close();
    });
  }

 private:
  void newParser() {
    parser_.emplace();
    parser_->body_limit(server_.options.Limits.MaxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
  }

  // fresh: a new request begins (else the parser holds nothing yet, from the worker's wait).
  void readHeader(Duration limit, bool fresh = true) {
    if (fresh) newParser();
    beast::get_lowest_layer(stream_).expires_after(steady(limit));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuseTooLarge();  // the declared length is over
    if (ec == bhttp::error::header_limit) return refuseHeader();
    if (ec) return close();
    if (server_.isStopping()) return close();
    if (parser_->is_done()) return onRequest();
    if (auto length = parser_->content_length(); length && *length > server_.options.Limits.MaxBodyBytes)
      return refuseTooLarge();
    beast::get_lowest_layer(stream_).expires_after(steady(server_.options.Limits.BodyTimeout));
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->refuseTooLarge();
      if (ec) return self->close();
      self->onRequest();
    });
  }

  void onRequest() {
    beast::get_lowest_layer(stream_).expires_never();
    auto req = std::make_shared<Request>(takeRequest());
    handling_ = true;
    server_.requestStarted();
    auto self = this->shared_from_this();
    bool queued = false;
    if constexpr (kPlain) {
      workerOwned_ = true;
      queued = server_.pool->TrySubmit([self, req] { self->serveOnWorker(std::move(*req)); });
      if (!queued) workerOwned_ = false;
    } else {
      queued = server_.pool->TrySubmit([self, req] {
        Response out = self->runHandler(*req);
        asio::post(self->stream_.get_executor(),
                   [self, out = std::move(out)]() mutable { self->write(std::move(out), true); });
      });
    }
    if (!queued) {
      Response busy = Response::Text(503, "server busy, try again shortly");
      busy.Header.Set("Retry-After", "1");
      write(std::move(busy), true);
    }
  }

  Response runHandler(Request& req) {
    try {
      return server_.handler(req);
    } catch (const std::exception& e) {
      log::Error("http handler failed", {{"path", req.Path}, {"error", e.what()}});
      return Response::Text(500, "internal server error");
    }
  }

  // The parsed request out of the parser, with the connection's keep-alive and version noted.
  Request takeRequest() {
    auto msg = parser_->release();
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    return toRequest(msg);
  }

  // Plain connections: the worker that ran the handler also sends the answer and, while the
  // pool has room, waits a moment for the connection's next request and serves that too. A
  // client calling in a loop is then served by one thread without waking the I/O thread, as
  // a thread per connection would; everything else (a partial write, a slow or partial
  // request, an idle connection, errors) goes back to the I/O thread. While a worker owns the
  // connection, only it uses the socket; the strand may shut the socket down but not close it.
  void serveOnWorker(Request req) {
    while (true) {
      Response out = runHandler(req);
      bool keep = keepAlive_ && !server_.isStopping();
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(toBeast(std::move(out), version_));
      res->keep_alive(keep);
      res->prepare_payload();
      auto sr = std::make_shared<bhttp::serializer<false, bhttp::string_body>>(*res);
      switch (sendNow(*sr)) {
        case Sent::kAll:
          break;
        case Sent::kPart:
          return backFromWorker([res, sr, keep](Connection& c) { c.writeRest(res, sr, keep); });
        case Sent::kFailed:
          server_.requestEnded();
          return backFromWorker([](Connection& c) { c.close(); });
      }
      server_.requestEnded();
      if (!keep || server_.isStopping()) return backFromWorker([](Connection& c) { c.close(); });
      if (!server_.pool->HasRoomToWait())
        return backFromWorker([](Connection& c) { c.readHeader(c.server_.options.Limits.IdleTimeout); });
      switch (readNow()) {
        case Read::kRequest:
          break;
        case Read::kPartial:
          return backFromWorker([](Connection& c) { c.continueRead(); });
        case Read::kNothing:
          return backFromWorker([](Connection& c) { c.readHeader(c.server_.options.Limits.IdleTimeout, false); });
        case Read::kTooLarge:
          return backFromWorker([](Connection& c) { c.refuseTooLarge(); });
        case Read::kHeaderTooLarge:
          return backFromWorker([](Connection& c) { c.refuseHeader(); });
        case Read::kFailed:
          return backFromWorker([](Connection& c) { c.close(); });
      }
      if (server_.isStopping()) return backFromWorker([](Connection& c) { c.close(); });
      server_.requestStarted();
      req = takeRequest();
    }
  }

  // Hands the connection back to its strand, which runs next.
  template <typename F>
  void backFromWorker(F next) {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), next = std::move(next)]() mutable {
      self->workerOwned_ = false;
      self->handling_ = false;
      if (self->closeWhenBack_) return self->close();
      next(*self);
    });
  }

  enum class Sent { kAll, kPart, kFailed };
  // Sends what the socket takes without waiting.
  Sent sendNow(bhttp::serializer<false, bhttp::string_body>& sr) {
    int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    beast::error_code ec;
    while (!sr.is_done()) {
      std::array<iovec, 64> iov{};  // the header comes as a buffer per field
      size_t n = 0;
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          if (n == iov.size()) break;
          iov[n++] = {const_cast<void*>(b.data()), b.size()};
        }
      });
      if (ec) return Sent::kFailed;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kPart;
      if (sent <= 0) return Sent::kFailed;
      sr.consume(static_cast<size_t>(sent));
    }
    return Sent::kAll;
  }

  enum class Read { kRequest, kPartial, kNothing, kTooLarge, kHeaderTooLarge, kFailed };
  // Waits up to kWorkerWait for the next request and reads what has arrived without waiting
  // further. kPartial: part of a request is here (the parser holds it).
  Read readNow() {
    int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    newParser();
    auto deadline = std::chrono::steady_clock::now() + kWorkerWait;
    while (true) {
      while (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (parser_->is_done()) return Read::kRequest;
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::body_limit) return Read::kTooLarge;
        if (ec == bhttp::error::header_limit) return Read::kHeaderTooLarge;
        if (ec) return Read::kFailed;
        if (used == 0) break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Read::kFailed;
      if (ready == 0) return buffer_.size() > 0 || parser_->got_some() ? Read::kPartial : Read::kNothing;
      auto space = buffer_.prepare(16 * 1024);
      ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return Read::kFailed;
      buffer_.commit(static_cast<size_t>(got));
    }
  }

  Request toRequest(bhttp::request<bhttp::string_body>& msg) {
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    auto q = req.Target.find('?');
    req.Path = req.Target.substr(0, q);
    if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
    for (const auto& field : msg) req.Header.Add(std::string(field.name_string()), std::string(field.value()));
    req.Host = std::string(msg[bhttp::field::host]);
    req.Body = std::move(msg.body());
    req.RemoteAddr = remote_;
    req.TLS = !std::is_same_v<Stream, beast::tcp_stream>;
    req.Ctx = Context::WithCancel(server_.ctx);
    return req;
  }

  // Goes on reading a request of which the worker received a part.
  void continueRead() {
    if (!parser_->is_header_done()) return readHeader(server_.options.Limits.HeaderTimeout, false);
    onHeader({});
  }

  // Writes what the worker could not send without waiting.
  void writeRest(std::shared_ptr<bhttp::response<bhttp::string_body>> res,
                 std::shared_ptr<bhttp::serializer<false, bhttp::string_body>> sr, bool keep) {
    handling_ = true;
    beast::get_lowest_layer(stream_).expires_after(steady(server_.options.Limits.BodyTimeout));
    bhttp::async_write(stream_, *sr, [self = this->shared_from_this(), res, sr, keep](beast::error_code ec, size_t) {
      self->handling_ = false;
      self->server_.requestEnded();
      if (ec || !keep || self->server_.isStopping()) return self->close();
      self->readHeader(self->server_.options.Limits.IdleTimeout);
    });
  }

  void refuseTooLarge() { refuse(413, "request body too large"); }

  // A header over the limit: 414 when the request line alone is too long (the parser has not
  // consumed it yet), 431 otherwise.
  void refuseHeader() {
    std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos || eol > kMaxRequestLine) return refuse(414, "request URI too long");
    refuse(431, "request header fields too large");
  }

  // Answers without handling the request, then closes the connection.
  void refuse(int status, std::string text) {
    keepAlive_ = false;
    server_.requestStarted();
    handling_ = true;
    write(Response::Text(status, std::move(text)), true);
  }

  // Writes the answer of the request being handled, then reads the next one or closes.
  void write(Response out, bool ended) {
    bool keep = keepAlive_ && !server_.isStopping();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(toBeast(std::move(out), version_));
    res->keep_alive(keep);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(steady(server_.options.Limits.BodyTimeout));
    bhttp::async_write(stream_, *res,
                       [self = this->shared_from_this(), res, keep, ended](beast::error_code ec, size_t) {
                         self->handling_ = false;
                         if (ended) self->server_.requestEnded();
                         if (ec || !keep || self->server_.isStopping()) return self->close();
                         self->readHeader(self->server_.options.Limits.IdleTimeout);
                       });
  }

  void close() {
    if (closed_) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    if (workerOwned_) {  // the worker sees the end and hands the connection back to close it
      closeWhenBack_ = true;
      return;
    }
    closed_ = true;
    socket.close(ec);
  }

  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;
  static constexpr auto kWorkerWait = std::chrono::milliseconds(10);
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr size_t kMaxRequestLine = 16 * 1024;

  Server::Impl& server_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool handling_ = false;  // a request of this connection is with the handler
  bool closed_ = false;
  // The strand's own flags (the worker never reads them): a worker owns the socket, and the
  // connection is to be closed when the worker hands it back.
  bool workerOwned_ = false;
  bool closeWhenBack_ = false;
};

}  // namespace

template <typename Stream>
void Server::Impl::startConnection(Stream stream, std::string remote) {
  auto conn = std::make_shared<Connection<Stream>>(*this, std::move(stream), std::move(remote));
  {
    std::lock_guard<std::mutex> lock(mu);
    conns[conn.get()] = conn;
  }
  conn->start();
}

// Answers a connection over the limit with 503 and closes it, without keeping anything of it.
void Server::Impl::refuse(tcp::socket socket) {
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  static const std::string kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 28\r\n\r\ntoo many connections, retry\n";
  s->non_blocking(true);
  beast::error_code ec;
  s->write_some(asio::buffer(kAnswer), ec);  // a fresh socket's buffer takes it whole, or not at all
  s->shutdown(tcp::socket::shutdown_both, ec);
  s->close(ec);
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || isStopping()) return;
    if (ec) {
      // Out of file descriptors, say: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    if (open.load() >= options.Limits.MaxConnections) {
      refuse(std::move(socket));
    } else {
      ++open;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto endpoint = socket.remote_endpoint(ignored);
      std::string remote = ignored ? "" : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
      if (tls) {
        startConnection(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
                        std::move(remote));
      } else {
        startConnection(beast::tcp_stream(std::move(socket)), std::move(remote));
      }
    }
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  raiseFileLimit();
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
  impl->pool = std::make_unique<WorkerPool>(options.Limits.Workers, options.Limits.QueuedRequests);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const {
  beast::error_code ec;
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
  for (size_t i = 1; i < std::clamp<size_t>(impl.options.Limits.IOThreads, 1, 64); ++i)
    threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& t : threads) t.join();
}

Server::Stats Server::CurrentStats() const { return {impl_->open.load(), impl_->pool->Threads(), impl_->pool->Busy()}; }

Status Server::Shutdown(Duration grace) {
  auto& impl = *impl_;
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
    if (impl.stopping && impl.io.stopped()) return {};
    impl.stopping = true;
  }
  asio::post(impl.io, [&impl] {
    beast::error_code ec;
    impl.acceptor.close(ec);
  });
  closeAll(false);
  Status result;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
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
  impl.io.stop();
  // Handlers still running past every limit keep the pool (and what it refers to) alive.
  if (!impl.pool->Stop(std::chrono::seconds(2))) {
    log::Error("http handlers still running after shutdown; leaving them behind");
    impl.abandoned = true;
  }
  return result;
}

}  // namespace velmo::http
