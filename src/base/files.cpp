/*
 * Wraps POSIX file calls so that a failure comes back as an Error naming step, path and reason,
 * while Fd closes the descriptor on each way out. The functions that create something first learn
 * whether the path is new, from mkdir or from O_EXCL, and set the mode only on what they made
 * themselves. Calls share no state but the file system.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace velmo {
namespace {

std::string reason(int err) { return toLower(std::generic_category().message(err)); }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open {}: {}", path, reason(errno));
  std::string out;
  struct stat st {};
  // The size only sizes the buffer ahead; the loop reads until read returns 0, so a file that
  // reports size 0 is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read {}: {}", path, reason(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status MakePrivateDirs(const std::string& dir) {
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // Climbs to the nearest existing ancestor, collecting the deepest path first: with nothing
  // there, "a/b" gives a/b, then a. The reverse loop below then makes parents before children.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail("mkdir {}: not a directory", p.string());
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so the climb would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to keep
      return Fail("mkdir {}: {}", it->string(), reason(errno));
    }
    // The umask may have taken bits away from 0700; the owner needs them all.
    if (::chmod(it->c_str(), 0700) != 0) return Fail("mkdir {}: {}", it->string(), reason(errno));
  }
  return {};
}

Result<Fd> OpenPrivateFile(const std::string& path, int flags) {
  // With O_EXCL an existing file fails with EEXIST, which tells a new file from an old one whose
  // mode must stay.
  Fd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() >= 0) {
    // Under umask 0277 the file starts as 0600 & ~0277 = 0400.
    if (::fchmod(fd.get(), 0600) != 0) return Fail("open {}: {}", path, reason(errno));
    return fd;
  }
  if (errno != EEXIST) return Fail("open {}: {}", path, reason(errno));
  Fd existing(::open(path.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
  if (existing.get() < 0) return Fail("open {}: {}", path, reason(errno));
  return existing;
}

Status CreatePrivateFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return Fail("create {}: {}", path, reason(errno));
  }
  if (::fchmod(fd.get(), 0600) != 0) return Fail("create {}: {}", path, reason(errno));
  return {};
}

bool WarnIfNotPrivate(const std::string& path, std::string_view what) {
  struct stat st {};
  // 0640 & 077 is 040 and warns; 0400 & 077 is 0 and does not.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return false;
  log::Warn("file is readable or writable by other users than its owner; consider chmod 600",
            {{"file", what}, {"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  return true;
}

}  // namespace velmo
