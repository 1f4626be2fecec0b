// Reading whole files, an owner for file descriptors, and the private files and directories that
// velmo creates for what it keeps (audit trail, stores, agent state): readable by their owner only.
#pragma once

#include <string>
#include <string_view>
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
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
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

// Creates dir and its missing parents with mode 0700, whatever the umask; directories that exist
// already keep their mode. Errors read "mkdir <dir>: <reason>", naming the directory that could
// not be made ("mkdir data/sub: permission denied") or the file in the way ("mkdir data: not a
// directory").
Status MakePrivateDirs(const std::string& dir);

// Opens path with flags, creating it with mode 0600 (whatever the umask) when it does not exist;
// an existing file keeps its mode. Errors read "open <path>: <reason>".
Result<Fd> OpenPrivateFile(const std::string& path, int flags);

// Creates path as an empty file with mode 0600 when it does not exist, for files that another
// library opens by name (SQLite creates its journal files with the mode of the database file).
// An existing file is left as it is. Errors read "create <path>: <reason>".
Status CreatePrivateFile(const std::string& path);

// When group or others have any access to the existing file at path, logs a WARN that names
// what it holds, the path and the mode ("0644"); the mode is left to the operator. A missing
// file is no warning. Returns whether a warning was logged.
bool WarnIfNotPrivate(const std::string& path, std::string_view what);

}  // namespace velmo
