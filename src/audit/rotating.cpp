#include "audit/rotating.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/log.h"

namespace velmo::audit {
namespace fs = std::filesystem;

namespace {

// "<stem>-2024-05-01T10-00-00.000<ext>" for a rotation at t.
std::string backupName(const fs::path& path, Time t) {
  std::string stamp = formatRFC3339Fixed(t, 3);  // 2024-05-01T10:00:00.000Z
  stamp.pop_back();
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return (path.parent_path() / (path.stem().string() + "-" + stamp + path.extension().string())).string();
}

bool gzipFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  gzFile out = gzopen(to.c_str(), "wb");
  if (!in || out == nullptr) {
    if (out != nullptr) gzclose(out);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (in && ok) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) ok = gzwrite(out, buf, static_cast<unsigned>(in.gcount())) > 0;
  }
  ok = gzclose(out) == Z_OK && ok;
  return ok;
}

}  // namespace

Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(const std::string& path, int64_t maxSizeMB, int64_t maxBackups,
                                                         int64_t maxAgeDays, bool compress) {
  std::shared_ptr<RotatingFile> f(new RotatingFile());
  f->path_ = path;
  f->maxSizeMB_ = maxSizeMB;
  f->maxBackups_ = maxBackups;
  f->maxAgeDays_ = maxAgeDays;
  f->compress_ = compress;
  if (auto st = f->openCurrent(); !st) return Fail(st.error());
  return f;
}

RotatingFile::~RotatingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

Status RotatingFile::openCurrent() {
  file_ = std::fopen(path_.c_str(), "a");
  if (file_ == nullptr) return Fail("open {}: {}", path_, std::strerror(errno));
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<int64_t>(size);
  return {};
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  auto len = static_cast<int64_t>(line.size());
  if (file_ != nullptr && size_ > 0 && size_ + len > maxSizeMB_ * megabyte_) rotate();
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += len;
  std::fflush(file_);
}

void RotatingFile::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::string backup = backupName(path_, now());
  std::error_code ec;
  fs::rename(path_, backup, ec);
  if (ec) {
    log::Error("audit log_file rotation failed", {{"path", path_}, {"error", ec.message()}});
  } else if (compress_) {
    if (gzipFile(backup, backup + ".gz")) {
      fs::remove(backup, ec);
    } else {
      log::Error("audit log_file compression failed", {{"path", backup}});
    }
  }
  if (auto st = openCurrent(); !st) log::Error("audit log_file reopen failed", {{"error", st.error()}});
  prune();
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
