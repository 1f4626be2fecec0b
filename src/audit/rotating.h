// A size-rotating log file for audit lines.
//
// Lines are appended to the file at path. When a write would take it past maxSizeMB megabytes
// the file is renamed to "<name>-<UTC time>.<ext>" beside it and a new one is started. At most
// maxBackups rotated files are kept, none older than maxAgeDays days (checked at each rotation
// and when the file is opened); with compress, rotated files are gzipped (".gz" added).
//
// Failures never reach the writer: a line that cannot be written is left out of the file (a
// partly written line is cut off again, so the file stays whole lines), a file that cannot be
// opened again (after a rotation, or after it was removed from under the writer) is retried
// with the next line, and each burst of failures is logged once with its count. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "audit/audit.h"
#include "audit/burst.h"

namespace velmo::audit {

class RotatingFile : public Output {
 public:
  static Result<std::shared_ptr<RotatingFile>> Open(const std::string& path, int64_t maxSizeMB, int64_t maxBackups,
                                                    int64_t maxAgeDays, bool compress);
  ~RotatingFile() override;
  void Write(std::string_view line) override;

  // Bytes per megabyte; tests may lower it to rotate quickly.
  void SetMegabyteForTesting(int64_t bytes) { megabyte_ = bytes; }
  // Lines that did not reach the file.
  uint64_t Failures() const { return failures_.Total(); }

 private:
  explicit RotatingFile(const std::string& path);
  Status openCurrent();
  Status prepare(size_t len);
  Status rotate();
  Status append(std::string_view line);
  void prune();

  std::mutex mu_;
  std::string path_;
  int64_t maxSizeMB_ = 100, maxBackups_ = 5, maxAgeDays_ = 30;
  bool compress_ = false;
  int64_t megabyte_ = 1024 * 1024;
  int fd_ = -1;       // guarded by mu_; -1 while the file could not be opened
  int64_t size_ = 0;  // guarded by mu_
  FailureBurst failures_;
};

}  // namespace velmo::audit
