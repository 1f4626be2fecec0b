// A program run on a pseudo-terminal, for tests of interactive commands: the test reads what it
// wrote (standard output and standard error both go to the terminal) and types answers line by
// line. The terminal does not echo input and does not turn "\n" into "\r\n", so the transcript
// is exactly what the program wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::testing {

class PtyProcess {
 public:
  // Starts argv in cwd with env added to the inherited environment. error() says why it failed.
  PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd);
  ~PtyProcess();  // SIGKILL when still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Reads until the text written since the last expect() contains text; false on timeout or
  // when the program ended first.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Types one line (a newline is added).
  void send(const std::string& line);
  // Types the end-of-file character at the start of a line.
  void sendEOF();
  // Reads to the end and reaps the program: its exit status (128+signal), or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the program wrote so far.
  const std::string& transcript() const { return out_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);  // false at the end of output or timeout

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::optional<int> status_;
  std::string out_;
  size_t mark_ = 0;  // expect() searches from here
  std::string error_;
};

}  // namespace velmo::testing
