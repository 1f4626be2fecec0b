// The listener's shared state, for the units of the HTTP server: server.cpp listens, accepts
// and shuts down; connection_plain.cpp and connection_tls.cpp each serve the connections of
// one transport, so no unit compiles Beast's HTTP templates for both streams.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"
#include "http/worker_pool.h"

namespace velmo::http {

// What the server needs to know about each open connection to stop it.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection unless a request of it is being handled; the connection then ends
  // after its answer. Runs on the connection's strand.
  virtual void stop(bool evenIfBusy) = 0;
};

struct Server::Impl {
  explicit Impl(const Options& o) : options(o), io(static_cast<int>(ioThreads(o))) {}

  static size_t ioThreads(const Options& o) { return std::clamp<size_t>(o.Limits.IOThreads, 1, 64); }

  Options options;
  Handler handler;
  Context ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<boost::asio::ssl::context> tls;

  // Declared before the I/O context: connections still queued in it at destruction unregister
  // themselves here.
  std::mutex mu;
  std::condition_variable changed;
  std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;  // guarded by mu
  size_t busy = 0;        // requests with the handler or being answered; guarded by mu
  bool stopping = false;  // guarded by mu
  std::atomic<size_t> open{0};

  boost::asio::io_context io;  // its concurrency hint is the number of I/O threads
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::unique_ptr<WorkerPool> pool;  // after io: its threads post answers into it
  // A handler outlived every limit at shutdown: its thread still uses this object, which is then
  // never freed.
  bool abandoned = false;

  void accept();
  void refuse(boost::asio::ip::tcp::socket socket);
  // Keeps a new connection in conns until it ends.
  void add(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard<std::mutex> lock(mu);
    conns[c.get()] = c;
  }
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

// Serve an accepted connection until it ends; remote is "address:port" or empty.
void startPlainConnection(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string remote);
// The same after a TLS handshake with server.tls.
void startTLSConnection(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string remote);

}  // namespace velmo::http
