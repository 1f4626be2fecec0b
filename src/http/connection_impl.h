// One HTTP connection of the server, for the unit of its transport (connection_plain.cpp,
// connection_tls.cpp): reads requests with Beast, hands them to the worker pool and writes the
// answers. Include only from those units.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/log.h"
#include "http/server_impl.h"

namespace velmo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline std::chrono::steady_clock::duration steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

inline bhttp::response<bhttp::string_body> toBeast(Response out, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.Status), version};
  for (const auto& [k, v] : out.Header.Entries()) res.insert(k, v);
  res.body() = std::move(out.Body);
  return res;
}

template <typename Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Server::Impl& server, Stream stream, std::string remote)
      : server_(server), stream_(std::move(stream)), remote_(std::move(remote)) {}
  ~Connection() override { server_.forget(this); }

  void start() {
    if constexpr (kPlain) {
      readHeader(server_.options.Limits.HeaderTimeout);
    } else {
      handshake();
    }
  }

  void stop(bool evenIfBusy) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), evenIfBusy] {
      if (!self->handling_ || evenIfBusy) self->close();
    });
  }

 private:
  // The TLS handshake, then the first request; defined by the TLS unit.
  void handshake();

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
    if (req.Target.size() > kMaxRequestLine) {
      keepAlive_ = false;
      return Response::Text(414, "request URI too long");
    }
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

  // A header over the limit (a request line longer than the whole header may be included).
  void refuseHeader() { refuse(431, "request header fields too large"); }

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

// Registers and starts a connection on stream.
template <typename Stream>
void startConnection(Server::Impl& server, Stream stream, std::string remote) {
  auto conn = std::make_shared<Connection<Stream>>(server, std::move(stream), std::move(remote));
  server.add(conn);
  conn->start();
}

}  // namespace velmo::http
