// The HTTP server: Boost.Beast over Asio, one thread per connection so that blocking database
// work in a handler never stalls other connections. Keep-alive, optional TLS from PEM files,
// a request body limit, and graceful shutdown that lets running requests finish.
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

// Largest request body accepted; larger bodies get 413.
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

class Server {
 public:
  struct Options {
    std::string Addr = ":8080";  // "[host]:port"; an empty host listens on all interfaces
    std::string CertFile;        // TLS when either file is set
    std::string KeyFile;
  };

  // Binds the listener (and loads the certificate). Errors name the address or file.
  static Result<std::unique_ptr<Server>> Listen(const Options& options, Handler handler);
  ~Server();

  // Accepts connections until Shutdown; returns once the listener is closed.
  void Serve();
  // Stops accepting, closes idle connections and waits up to grace for running requests;
  // past the grace the remaining connections are closed and an error is returned.
  Status Shutdown(Duration grace);
  uint16_t Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::http
