#include "audit/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace velmo::audit {
namespace fs = std::filesystem;

namespace {

// "<stem>-2024-05-01T10-00-00.000<ext>" for a rotation at t; a later millisecond when that name
// (or its .gz) is taken, so no rotation ever replaces an earlier backup.
std::string backupName(const fs::path& path, Time t) {
  while (true) {
    std::string stamp = formatRFC3339Fixed(t, 3);  // 2024-05-01T10:00:00.000Z
    stamp.pop_back();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::string name = (path.parent_path() / (path.stem().string() + "-" + stamp + path.extension().string())).string();
    std::error_code ec;
    if (!fs::exists(name, ec) && !fs::exists(name + ".gz", ec)) return name;
    t += std::chrono::milliseconds(1);
  }
}

bool gzipFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  auto fd = OpenPrivateFile(to, O_WRONLY | O_TRUNC);
  if (!fd) return false;
  gzFile out = gzdopen(fd->get(), "wb");
  if (out == nullptr) return false;
  fd->release();  // gzclose closes it
  char buf[65536];
  bool ok = true;
  while (in && ok) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) ok = gzwrite(out, buf, static_cast<unsigned>(in.gcount())) > 0;
  }
  ok = gzclose(out) == Z_OK && ok;
  return ok;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

RotatingFile::RotatingFile(const std::string& path)
    : path_(path),
      failures_({log::Level::kError, "audit log_file write failed", "audit log_file writing again after failures",
                 "path", path, "failed"}) {}

Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(const std::string& path, int64_t maxSizeMB, int64_t maxBackups,
                                                         int64_t maxAgeDays, bool compress) {
  std::shared_ptr<RotatingFile> f(new RotatingFile(path));
  f->maxSizeMB_ = maxSizeMB;
  f->maxBackups_ = maxBackups;
  f->maxAgeDays_ = maxAgeDays;
  f->compress_ = compress;
  if (auto st = f->openCurrent(); !st) return Fail(st.error());
  WarnIfNotPrivate(path, "audit log_file");
  f->prune();
  return f;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::openCurrent() {
  auto fd = OpenPrivateFile(path_, O_WRONLY | O_APPEND);
  if (!fd) return Fail(fd.error());
  fd_ = fd->release();
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return {};
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  Status st = prepare(line.size());
  if (fd_ >= 0) {
    auto written = append(line);  // also when the rotation failed: the line goes to the old file
    if (st) st = written;
  }
  if (st) {
    failures_.Succeeded();
  } else {
    failures_.Failed(st.error().message());
  }
}

// Makes fd_ the file to write the next line to: opened again when it is not open (a failed
// reopen, retried with every line) or was removed from under us, rotated when the line would
// take it past the size limit.
Status RotatingFile::prepare(size_t len) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    if (auto st = openCurrent(); !st) return Fail(st.error().Wrap("reopening audit log_file"));
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(len) > maxSizeMB_ * megabyte_) return rotate();
  return {};
}

Status RotatingFile::append(std::string_view line) {
  int64_t before = size_;
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = n < 0 ? errnoText() : "nothing written";
      // Cut a partly written line off again so the next line starts a line of its own.
      if (left.size() != line.size()) (void)::ftruncate(fd_, before);
      return Fail("write {}: {}", path_, why);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  size_ += static_cast<int64_t>(line.size());
  return {};
}

// On failure the current file stays in use when it could not be renamed; when the new file
// cannot be created, fd_ is left closed and the next Write tries again.
Status RotatingFile::rotate() {
  std::string backup = backupName(path_, now());
  std::error_code ec;
  fs::rename(path_, backup, ec);
  if (ec) return Fail("rotating {}: rename to {}: {}", path_, backup, ec.message());
  ::close(fd_);
  fd_ = -1;
  Status st = openCurrent();
  if (!st) st = Fail(st.error().Wrap("reopening audit log_file after rotation"));
  if (compress_) {
    if (gzipFile(backup, backup + ".gz")) {
      fs::remove(backup, ec);
    } else {
      log::Error("audit log_file compression failed", {{"path", backup}});
      fs::remove(backup + ".gz", ec);
    }
  }
  prune();
  return st;
}

// Keeps the newest maxBackups rotated files that are younger than maxAgeDays.
void RotatingFile::prune() {
  fs::path p(path_);
  std::string prefix = p.stem().string() + "-";
  std::vector<fs::directory_entry> backups;
  std::error_code ec;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with(prefix) && e.path() != p) backups.push_back(e);
  }
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.path().filename() > b.path().filename(); });  // newest first
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * maxAgeDays_);
  for (size_t i = 0; i < backups.size(); ++i) {
    bool tooMany = maxBackups_ > 0 && static_cast<int64_t>(i) >= maxBackups_;
    bool tooOld = maxAgeDays_ > 0 && backups[i].last_write_time(ec) < cutoff;
    if (tooMany || tooOld) fs::remove(backups[i].path(), ec);
  }
}

}  // namespace velmo::audit
