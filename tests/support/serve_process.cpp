/*
 * Runs a server as a child process and talks to it over loopback HTTP. The ServeProcess
 * constructor forks, hands the read ends of the pipes to a reader thread, and then watches the
 * collected standard error for the ready text. That thread fills err_ and out_ under mu_ until the
 * pipes end, while status_ belongs to the calling thread and records that the child was reaped.
 * McpSession builds on httpRequest(): its constructor performs the handshake, and later calls
 * reuse the session id obtained there.
 */
#include "support/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace velmo::testing {

// Binding to port 0 makes the kernel pick an unused port, which getsockname() then reports. The
// socket is closed again so that a server can bind the port, which means nothing reserves it in
// between. Returns 0 when binding fails.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

ServeProcess::ServeProcess(const std::string& bin, const std::string& configPath, Options opts) {
  int outPipe[2] = {-1, -1}, errPipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the new program; the copies dup2()
  // makes on 1 and 2 do not inherit the flag and survive execv().
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (opts.out != Stdout::Null && pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv = {bin};
  if (opts.command.empty()) {
    argv.insert(argv.end(), {"serve", "--config", configPath});
  } else {
    argv.insert(argv.end(), opts.command.begin(), opts.command.end());
  }
  argv.insert(argv.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(opts.out == Stdout::Null ? devnull : outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reader would never see end of file and joining it
  // would hang.
  close(errPipe[1]);
  errFd_ = errPipe[0];
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (opts.out == Stdout::Capture) outFd_ = outPipe[0];
  // The read end stays open though nobody reads it: closing it would give the writer SIGPIPE or
  // EPIPE instead of blocking it.
  if (opts.out == Stdout::Blocked) blockedFd_ = outPipe[0];
  // Started only after errFd_ and outFd_ are set, since readLoop() reads them without a lock.
  reader_ = std::thread([this] { readLoop(); });
  if (!opts.readyText.empty() && !waitForStderr(opts.readyText, opts.startTimeout)) {
    // A zero timeout still makes one waitpid() attempt, so this separates a process that has
    // exited from one that is merely slow.
    auto st = wait(std::chrono::milliseconds(0));
    error_ = st ? "velmo serve exited with status " + std::to_string(*st) + " before listening"
                : "velmo serve did not listen in time";
    error_ += ":\n" + stderrText();
    if (!st) {
      kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(10000));
    }
  }
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(10000));
  }
  // Closed after the child is gone, so the blocked pipe stays intact for as long as the child may
  // write to it.
  if (blockedFd_ >= 0) close(blockedFd_);
  // The reader can still be joinable here, because waitForStderr() may reap the child without
  // joining. Destroying a joinable std::thread would terminate the test program.
  if (reader_.joinable()) reader_.join();
}

// Runs on reader_ and serves both pipes with one poll(), so a child filling one of them is not
// stalled while the other is quiet. It returns once each watched pipe has reached end of file.
void ServeProcess::readLoop() {
  std::vector<pollfd> fds;
  fds.push_back({errFd_, POLLIN, 0});
  if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
  size_t open = fds.size();
  char buf[65536];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP counts as readable because data may remain in the pipe after the writer has gone;
      // only read() returning 0 marks the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() skips negative descriptors, so the entry can stay in place while the count of
        // open pipes drops.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (fds[i].fd == errFd_ ? err_ : out_).append(buf, static_cast<size_t>(n));
    }
  }
}

void ServeProcess::signal(int signo) {
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> ServeProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped pid must not be waited for again, so a stored status is returned at once.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Everything the process wrote is read before its end is reported.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServeProcess::stderrText() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string ServeProcess::stdoutText() {
  std::lock_guard lock(mu_);
  return out_;
}

// Polls the text gathered by the reader about every 20 ms and also checks whether the child has
// ended, so an early exit is noticed without using up the whole timeout. The status reaped here is
// kept in status_ for wait() and the destructor.
bool ServeProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(text) != std::string::npos) return true;
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (status_) {
      // The reader may still be draining what the process wrote before it ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return stderrText().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower() is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Undoes chunked transfer coding.
std::string dechunk(const std::string& body) {
  // Each round reads a hexadecimal size line, copies that many bytes and skips the CRLF after
  // them. For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the data starts at 3 and pos becomes 1 + 2 + 5
  // + 2 = 10, where size 0 ends the loop.
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out.append(body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body,
                      std::chrono::milliseconds timeout) {
  HttpReply r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return r;
  }
  // A Host header among headers replaces the default one.
  std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto it = headers.find("Host"); it != headers.end()) host = it->second;
  // Connection: close lets the read loop below take end of stream as the end of the response,
  // without interpreting Content-Length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers)
    if (k != "Host") req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test program.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      r.error = std::string("send: ") + std::strerror(errno);
      close(fd);
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  // One deadline covers the whole response, so a server trickling bytes cannot extend it. It
  // starts after the request has been sent.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.error = "timed out waiting for the response";
      close(fd);
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll() goes back to the deadline check, which decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      r.error = std::string("recv: ") + std::strerror(errno);
      // Unlike a timeout, a receive error still lets the bytes gathered so far be parsed, so a
      // reply can carry both a status and an error.
      break;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (r.error.empty()) r.error = "connection closed without a complete response";
    return r;
  }
  std::string head = raw.substr(0, headEnd);
  r.body = raw.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code occupies offsets 9 to 11, hence the minimum length of 12.
  if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // Lower-cased keys make lookups independent of the server's spelling; a repeated header
      // keeps its last value.
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = eol + 2;
  }
  if (lower(r.headers["transfer-encoding"]) == "chunked") r.body = dechunk(r.body);
  return r;
}

// The first request carries no session id, since headers() leaves out empty values. The id from
// its reply must be stored before the notification is sent, so that the notification belongs to
// the new session. clientName is pasted into the JSON unescaped and must be valid inside a string
// literal.
McpSession::McpSession(int port, std::string path, std::string token, std::string clientName)
    : port_(port), path_(std::move(path)), token_(std::move(token)) {
  HttpReply r = rpc("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":")" +
                                      clientName + R"(","version":"1.0"}})");
  if (r.status != 200) {
    error_ = "initialize: status " + std::to_string(r.status) + " " + r.error + " " + r.body;
    return;
  }
  sessionID_ = r.headers["mcp-session-id"];
  auto h = headers();
  HttpReply n = httpRequest(port_, "POST", path_, h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // A notification has no id and gets no JSON-RPC answer, so the expected status is 202 rather
  // than 200.
  if (n.status != 202) error_ = "notifications/initialized: status " + std::to_string(n.status) + " " + n.body;
}

std::map<std::string, std::string> McpSession::headers() const {
  std::map<std::string, std::string> h = {{"Content-Type", "application/json"},
                                          {"Accept", "application/json, text/event-stream"}};
  if (!token_.empty()) h["Authorization"] = "Bearer " + token_;
  if (!sessionID_.empty()) h["Mcp-Session-Id"] = sessionID_;
  if (!requestID_.empty()) h["X-Velmo-Request-ID"] = requestID_;
  return h;
}

// Each call uses up one id, starting with 1 for initialize. method and paramsJSON go into the body
// verbatim, so paramsJSON must be a complete JSON value.
HttpReply McpSession::rpc(const std::string& method, const std::string& paramsJSON) {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(nextID_++) + R"(,"method":")" + method +
                     R"(","params":)" + paramsJSON + "}";
  HttpReply r = httpRequest(port_, "POST", path_, headers(), body);
  // Answers come as one SSE event: keep its data line only.
  if (r.body.starts_with("event:") || r.body.starts_with("data:")) {
    size_t data = r.body.find("data: ");
    if (data != std::string::npos) {
      size_t end = r.body.find('\n', data);
      // In "event: message\ndata: {}\n" the data field starts at 15 and its newline is at 23, so
      // 23 - 15 - 6 = 2 characters remain: "{}".
      r.body = r.body.substr(data + 6, end == std::string::npos ? std::string::npos : end - data - 6);
    }
  }
  return r;
}

HttpReply McpSession::call(const std::string& tool, const std::string& argsJSON) {
  return rpc("tools/call", R"({"name":")" + tool + R"(","arguments":)" + argsJSON + "}");
}

}  // namespace velmo::testing
