// Reports a failure that repeats (a full disk, a stream nobody reads) on the diagnostic log
// without flooding it. The first failure of a burst is logged at once with its error and the
// running total; the failures after it are only counted, with a reminder at most once per
// kRemindEvery while the burst lasts; the first success after a burst logs how many failed in
// it. Thread-safe; a success outside a burst costs one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace velmo::audit {

class FailureBurst {
 public:
  static constexpr std::chrono::seconds kRemindEvery{30};

  struct Messages {
    log::Level Level = log::Level::kError;
    std::string Failed;      // logged with <subjectKey>, error and total (all failures so far)
    std::string Ended;       // logged at WARN with <subjectKey>, <countKey> (failures of the burst), total
    std::string SubjectKey;  // e.g. "path"
    std::string Subject;     // e.g. the file name
    std::string CountKey = "failed";
  };

  explicit FailureBurst(Messages m) : m_(std::move(m)) {}

  void Failed(std::string_view error);
  void Succeeded();
  // Logs the count of a burst still open (used when the output shuts down) and ends it.
  void Flush();

  uint64_t Total() const { return total_.load(); }
  uint64_t InBurst() const;

 private:
  void reportEnd(uint64_t n);

  Messages m_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> total_{0};
  mutable std::mutex mu_;
  uint64_t inBurst_ = 0;                              // guarded by mu_
  std::chrono::steady_clock::time_point reported_{};  // guarded by mu_
};

}  // namespace velmo::audit
