/*
 * Forks a program onto a new pseudo-terminal and drives it from the master side. Output is read
 * only while expect() or wait() runs: readSome() appends it to out_, and mark_ separates what
 * earlier expectations matched from what is still to be searched. Once ended_ is set nothing more
 * is read, and status_ holds the exit status after wait() has reaped the child.
 */
#include "support/pty_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmo::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) {
    error_ = std::string("forkpty: ") + std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
      // ICANON is left alone, so input still arrives by lines and the byte from sendEOF() acts as
      // end of file.
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  // A child that wait() has reaped must not be signalled: its pid may belong to another process by
  // now.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtyProcess::readSome(std::chrono::milliseconds timeout) {
  if (ended_) return false;
  pollfd p{master_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout leaves ended_ false, which lets callers tell it from the end of output.
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) {  // EIO once the program closed the terminal
    ended_ = true;
    return false;
  }
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtyProcess::expect(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t at = out_.find(text, mark_);
    if (at != std::string::npos) {
      // After "Name?" matches at 0, the next search starts at 5, so one prompt cannot satisfy two
      // calls.
      mark_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!readSome(left) && (ended_ || std::chrono::steady_clock::now() >= deadline)))
      return false;
  }
}

void PtyProcess::send(const std::string& line) {
  std::string s = line + "\n";
  (void)!write(master_, s.data(), s.size());
}

void PtyProcess::sendEOF() {
  char eof = 4;  // VEOF, ^D
  (void)!write(master_, &eof, 1);
}

std::optional<int> PtyProcess::wait(std::chrono::milliseconds timeout) {
  // Output is drained before reaping, because a program blocked on a full terminal could not exit.
  // Both loops share this deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && std::chrono::steady_clock::now() < deadline) readSome(std::chrono::milliseconds(100));
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    usleep(20000);
  }
  return status_;
}

}  // namespace velmo::testing
