/*
 * Exercises the pool's limits and its shutdown with real threads. One test fills the threads and
 * the queue, then lets them drain and expire; the other stops the pool while work is queued.
 * Thread progress has no fixed timing, so the first test polls through eventually.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

// Gives up after roughly 400 * 5 ms = 2 s, with one last check.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

TEST(WorkerPool, RefusesWhenThreadsAndQueueAreFullThenRecovers) {
  WorkerPool pool(2, 1, 200ms);
  std::promise<void> release;
  // Shared, so that one set_value releases every copy of blocking.
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocking = [&, released] {
    released.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.TrySubmit(blocking));
  EXPECT_TRUE(pool.TrySubmit(blocking));
  ASSERT_TRUE(eventually([&] { return pool.Busy() == 2; }));
  EXPECT_TRUE(pool.TrySubmit(blocking));   // waits in the queue
  EXPECT_FALSE(pool.TrySubmit(blocking));  // nowhere to go
  EXPECT_EQ(pool.Threads(), 2u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return ran == 3; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 4; }));
  // Threads without work end after the idle time.
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(WorkerPool, StopFinishesQueuedWorkAndRefusesMore) {
  WorkerPool pool(1, 10);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(pool.TrySubmit([&] {
      std::this_thread::sleep_for(10ms);
      ++ran;
    }));
  // The idle time defaults to 30 s, so a thread gone within 5 s ended because of the stop.
  EXPECT_TRUE(pool.Stop(5s));
  EXPECT_EQ(ran, 5);
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

}  // namespace
}  // namespace velmo::http
