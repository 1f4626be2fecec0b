/*
 * Keeps one burst at a time: open_ and inBurst_ change together under mu_, and log lines are
 * written after it is released.
 */
#include "audit/burst.h"

namespace velmo::audit {

void FailureBurst::Failed(std::string_view error) {
  uint64_t total = total_.fetch_add(1) + 1;
  auto t = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    ++inBurst_;
    bool first = !open_.exchange(true);
    // Failures at 0, 10 and 31 seconds log the first and third; the second is just counted.
    if (!first && t - reported_ < kRemindEvery) return;
    reported_ = t;
  }
  log::Write(m_.Level, m_.Failed, {{m_.SubjectKey, m_.Subject}, {"error", error}, {"total", total}});
}

void FailureBurst::Succeeded() {
  if (!open_.load(std::memory_order_relaxed)) return;
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    // Two successes can both pass the unlocked check above; the exchange lets one of them report
    // the burst.
    if (!open_.exchange(false)) return;
    n = std::exchange(inBurst_, 0);
  }
  reportEnd(n);
}

void FailureBurst::Flush() { Succeeded(); }

uint64_t FailureBurst::InBurst() const {
  std::lock_guard lock(mu_);
  return inBurst_;
}

void FailureBurst::reportEnd(uint64_t n) {
  log::Warn(m_.Ended, {{m_.SubjectKey, m_.Subject}, {m_.CountKey, n}, {"total", total_.load()}});
}

}  // namespace velmo::audit
