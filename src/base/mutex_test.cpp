#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace velmo {
namespace {

using namespace std::chrono_literals;

// A queue in the shape the pools use: one lock, waiters looping on a condition.
class Queue {
 public:
  void Push(int x) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    items_.push_back(x);
    cv_.NotifyOne();
  }
  // The oldest item, or nothing when none arrived before the deadline.
  std::optional<int> Pop(CondVar::Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (items_.empty()) {
      if (!cv_.WaitUntil(mu_, deadline) && items_.empty()) return std::nullopt;
    }
    int x = items_.front();
    items_.erase(items_.begin());
    return x;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<int> items_ GUARDED_BY(mu_);
};

TEST(MutexTest, WaiterWakesForAnItemFromAnotherThread) {
  Queue q;
  std::thread producer([&q] {
    std::this_thread::sleep_for(20ms);
    q.Push(7);
  });
  EXPECT_EQ(q.Pop(CondVar::Clock::now() + 30s), 7);
  producer.join();
}

TEST(MutexTest, WaitUntilGivesUpAtTheDeadline) {
  Queue q;
  auto start = CondVar::Clock::now();
  EXPECT_EQ(q.Pop(start + 50ms), std::nullopt);
  EXPECT_GE(CondVar::Clock::now() - start, 50ms);
}

// Whether another thread could take mu at this moment.
bool freeElsewhere(Mutex& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.TryLock()) {
      took = true;
      mu.Unlock();
    }
  }).join();
  return took;
}

TEST(MutexTest, ScopedLockCanStepOutAndBack) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));  // released once by the destructor
  {
    MutexLock lock(mu);
    lock.Unlock();  // the destructor must not release it a second time
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

}  // namespace
}  // namespace velmo
