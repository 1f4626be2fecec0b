// A tiny HTTP/1.1 server on 127.0.0.1 (random port) for tests that need a remote party: each
// request is answered by a handler on its own thread, one request per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

struct LocalRequest {
  std::string method;
  std::string path;                            // the request target as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct LocalReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

class LocalHTTPServer {
 public:
  using Handler = std::function<LocalReply(const LocalRequest&)>;

  // Starts listening at once; aborts the test program when the socket cannot be set up.
  explicit LocalHTTPServer(Handler handler);
  // Stops accepting and waits for the requests in progress.
  ~LocalHTTPServer();
  LocalHTTPServer(const LocalHTTPServer&) = delete;
  LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace velmo::testing
