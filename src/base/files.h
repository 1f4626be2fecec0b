// Reading whole files, and an owner for file descriptors.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace velmo {

// A file descriptor, closed when its owner goes away (a negative one is no descriptor).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole content of the file at path, bytes as they are. Errors name the step and the path,
// "open <path>: <reason>" or "read <path>: <reason>", with the system's reason in lower case
// ("no such file or directory", "is a directory"); callers add what the file was for:
// "reading policy file \"p.yaml\": open p.yaml: permission denied".
Result<std::string> ReadFile(const std::string& path);

}  // namespace velmo
