// The HTTP server: Boost.Beast over Asio with a few I/O threads for every connection, and a
// bounded pool of worker threads for the handlers (which block on databases). Keep-alive,
// optional TLS from PEM files, limits on connections, time and sizes, and a graceful shutdown
// that lets running requests finish.
//
// Limits: a connection beyond MaxConnections is answered 503 and closed at once; a request whose
// header has not arrived within HeaderTimeout (or, on a kept-alive connection, within
// IdleTimeout of the previous answer) or whose body has not arrived within BodyTimeout is
// dropped; a body over MaxBodyBytes gets 413; a request that finds every worker busy and the
// queue full gets 503 with Retry-After at once.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"

namespace velmo::http {

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // target without the query
  std::string Query;   // after '?', empty when none
  Headers Header;
  std::string Body;
  std::string RemoteAddr;
  std::string Host;  // the Host header
  bool TLS = false;
  Context Ctx = Context::Background();
  // Values placed by middleware or by in-process callers, keyed by the address of a private
  // object, so nothing that arrives over the network can set them.
  std::map<const void*, std::any> Values;
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;

  // A plain-text refusal: the message and a line feed, text/plain, nosniff.
  static Response Text(int status, std::string_view message);
  static Response JSON(int status, std::string body);
};

using Handler = std::function<Response(Request&)>;

// Largest request body accepted by default; larger bodies get 413.
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

struct Limits {
  size_t MaxConnections = 10000;
  size_t Workers = 64;          // handler threads at most (started on demand)
  size_t QueuedRequests = 256;  // requests waiting for a worker before 503
  Duration HeaderTimeout = std::chrono::seconds(10);
  Duration BodyTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(60);
  size_t MaxBodyBytes = kMaxBodyBytes;
  // Threads reading and writing sockets. One is enough for thousands of connections: handlers run
  // on the workers, and a single reactor thread needs no hand-offs among I/O threads.
  size_t IOThreads = 1;
};

class Server {
 public:
  struct Options {
    std::string Addr = ":8080";  // "[host]:port"; an empty host listens on all interfaces
    std::string CertFile;        // TLS when either file is set
    std::string KeyFile;
    http::Limits Limits;
  };

  // Binds the listener (and loads the certificate). Errors name the address or file.
  static Result<std::unique_ptr<Server>> Listen(const Options& options, Handler handler);
  ~Server();

  // Serves until Shutdown; returns once every I/O thread has stopped.
  void Serve();
  // Stops accepting, closes idle connections and waits up to grace for running requests;
  // past the grace the remaining connections are closed and an error is returned.
  Status Shutdown(Duration grace);
  uint16_t Port() const;

  struct Stats {
    size_t Connections = 0;
    size_t WorkerThreads = 0;
    size_t BusyWorkers = 0;
  };
  Stats CurrentStats() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http
