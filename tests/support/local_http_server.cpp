/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which parses the
 * request, calls the handler and writes the reply. The acceptor sleeps until either a connection
 * or a byte on the wake pipe arrives; the destructor writes that byte. Only the worker list is
 * locked: handlers run without the lock and may overlap, so a handler that touches shared state
 * must do its own locking.
 */
#include "support/local_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmo::testing {
namespace {

// Prints errno, so call it directly after the failed call, before anything else can overwrite it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "local http server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Codes not listed get a placeholder phrase; 503 is sent as "503 Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test; the rest is then dropped silently.
void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one request; false when the peer sent nothing usable.
bool readRequest(int fd, LocalRequest& req) {
  std::string buf;
  char chunk[4096];
  size_t headerEnd;
  // Reads until the blank line that ends the headers. The last chunk may already hold part of the
  // body, which stays in buf.
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Covers a closed peer, an expired receive timeout, and a head still unfinished after more
    // than 1 MiB.
    if (n <= 0 || buf.size() > (1 << 20)) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The target lies between the first and last space. For "GET /a?b=1 HTTP/1.1" these are at 3 and
  // 10, which gives the six characters "/a?b=1". Fewer than two spaces is rejected.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The last header has no line break of its own, since head was cut just before the blank line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header replaces the earlier value.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  req.body = buf.substr(headerEnd + 4);
  // Without a Content-Length nothing more is read, and the body is whatever arrived along with the
  // headers.
  size_t want =
      req.headers.contains("content-length") ? std::strtoul(req.headers["content-length"].c_str(), nullptr, 10) : 0;
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LocalHTTPServer::LocalHTTPServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reports below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listenFd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) die("pipe");
  // Started last, because acceptLoop uses both the listening socket and the pipe.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalHTTPServer::~LocalHTTPServer() {
  char b = 'x';
  (void)::write(wakeFds_[1], &b, 1);
  // Once the acceptor is gone no worker can be added, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the joins happen without holding mu_.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string LocalHTTPServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LocalHTTPServer::acceptLoop() {
  while (true) {
    // The wait has no timeout; the pipe's read end is what lets the destructor interrupt it.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a connection still pending at shutdown is left alone.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Finished workers stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LocalHTTPServer::serve(int fd) {
  // Without a receive timeout a client that sends nothing would block its worker, and with it the
  // destructor's join.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  LocalRequest req;
  // An unusable request gets no reply; the connection is just closed.
  if (readRequest(fd, req)) {
    LocalReply reply = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    // HEAD still announces the length of the body it leaves out.
    if (req.method != "HEAD") out += reply.body;
    writeAll(fd, out);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace velmo::testing
