// A size-rotating log file for audit lines.
//
// Lines are appended to the file at path. When a write would take it past maxSizeMB megabytes
// the file is renamed to "<name>-<UTC time>.<ext>" beside it and a new one is started. At most
// maxBackups rotated files are kept, none older than maxAgeDays days; with compress, rotated
// files are gzipped (".gz" added). Thread-safe.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "audit/audit.h"

namespace velmo::audit {

class RotatingFile : public Output {
 public:
  static Result<std::shared_ptr<RotatingFile>> Open(const std::string& path, int64_t maxSizeMB, int64_t maxBackups,
                                                    int64_t maxAgeDays, bool compress);
  ~RotatingFile() override;
  void Write(std::string_view line) override;

  // Bytes per megabyte; tests may lower it to rotate quickly.
  void SetMegabyteForTesting(int64_t bytes) { megabyte_ = bytes; }

 private:
  RotatingFile() = default;
  Status openCurrent();
  void rotate();
  void prune();

  std::mutex mu_;
  std::string path_;
  int64_t maxSizeMB_ = 100, maxBackups_ = 5, maxAgeDays_ = 30;
  bool compress_ = false;
  int64_t megabyte_ = 1024 * 1024;
  std::FILE* file_ = nullptr;  // guarded by mu_
  int64_t size_ = 0;           // guarded by mu_
};

}  // namespace velmo::audit
