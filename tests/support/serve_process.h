// A `velmo serve` child process for tests that probe the running server: started with a
// configuration file, waited for until it listens, signalled, killed and reaped. Also a small
// MCP client over plain HTTP that speaks just enough of the streamable transport to open a
// session and call tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// A loopback TCP port that was free a moment ago.
int freePort();

class ServeProcess {
 public:
  enum class Stdout {
    Capture,  // read by the test (Stdout())
    Blocked,  // a pipe that nobody reads: the writer blocks once the pipe buffer is full
    Null,     // /dev/null
  };
  struct Options {
    Stdout out = Stdout::Capture;
    std::map<std::string, std::string> env;
    std::vector<std::string> extraArgs;
    std::chrono::milliseconds startTimeout{30000};
    // The line on standard error that means "ready"; empty: do not wait.
    std::string readyText = "velmo listening";
    // Another command than `serve --config <path>` (for example {"collector", "--addr", a}).
    std::vector<std::string> command;
  };

  // Starts `bin serve --config configPath` and waits for the ready line ("velmo listening"). On
  // failure, error() says why (with what the process wrote to standard error) and the process
  // has been reaped.
  ServeProcess(const std::string& bin, const std::string& configPath, Options opts);
  ServeProcess(const std::string& bin, const std::string& configPath) : ServeProcess(bin, configPath, Options{}) {}
  ~ServeProcess();  // SIGKILL when still running
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  void signal(int signo);
  // Waits for the process to end: its exit status (128+signal when killed), or nothing when it
  // is still running after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written so far.
  std::string stderrText();
  std::string stdoutText();
  // Waits until standard error contains text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, blockedFd_ = -1;
  std::optional<int> status_;
  std::string error_;
  std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
  std::thread reader_;
};

struct HttpReply {
  int status = 0;                              // 0 when the request failed at the transport (see error)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port (Connection: close). The Host
// header names 127.0.0.1:port unless headers has one.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// An MCP session on one connector path: initialize + notifications/initialized, then calls.
class McpSession {
 public:
  McpSession(int port, std::string path, std::string token = "", std::string clientName = "faults");
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& id() const { return sessionID_; }

  // Posts one JSON-RPC request (method, params as JSON text) and returns the raw reply; the
  // body is the JSON-RPC message (SSE framing removed).
  HttpReply rpc(const std::string& method, const std::string& paramsJSON);
  // tools/call with the arguments as JSON text.
  HttpReply call(const std::string& tool, const std::string& argsJSON);

  // Use another session id or token for the next requests (to probe session binding).
  void setSessionID(std::string id) { sessionID_ = std::move(id); }
  void setToken(std::string token) { token_ = std::move(token); }
  // Sent as X-Velmo-Request-ID with the next requests (it lands in their audit entries).
  void setRequestID(std::string id) { requestID_ = std::move(id); }

 private:
  std::map<std::string, std::string> headers() const;
  int port_;
  std::string path_, token_, sessionID_, requestID_, error_;
  int nextID_ = 1;
};

}  // namespace velmo::testing
