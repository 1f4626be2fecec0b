// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands (std::mutex in libstdc++ carries no annotations).
//
//   Mutex mu_;
//   CondVar cv_;
//   std::vector<Item> queue_ GUARDED_BY(mu_);
//
//   void Push(Item item) EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     queue_.push_back(std::move(item));
//     cv_.NotifyOne();
//   }
//   Item Pop() EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     while (queue_.empty()) cv_.Wait(mu_);
//     ...
//   }
//
// Waits are written as loops around Wait/WaitUntil rather than with predicate lambdas: the
// analysis checks the loop condition against the held lock, which it cannot do inside a lambda.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace velmo {

// Not recursive. Lock/Unlock for explicit use; lock/unlock so that standard lock helpers work.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock/Lock let a caller step out of the lock
// for slow work (connecting, closing) and come back; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable bound at each wait to the Mutex the caller holds. Spurious wake-ups
// happen: wait in a loop that re-checks the condition.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  // Releases mu while waiting and holds it again on return.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, returning false when the deadline passed first.
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return WaitUntil(mu, Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace velmo
