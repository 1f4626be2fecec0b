// A bounded pool of threads for blocking work (HTTP handlers that wait on databases). Threads are
// started when work finds none idle, up to a maximum, and end after a while without work, so an
// idle server holds few threads. Work that finds every thread busy waits in a bounded queue;
// beyond it, TrySubmit refuses at once instead of queueing without limit.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmo::http {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();  // Stop without a limit
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a pool thread; false (fn dropped) when the pool is full or stopped.
  bool TrySubmit(std::function<void()> fn);
  // Refuses new work, lets queued and running work finish, and waits up to limit for the
  // threads to end. Returns whether they all ended.
  bool Stop(std::chrono::milliseconds limit);

  size_t Threads() const;
  // Whether at most half the threads are running work and none waits: a worker may then keep
  // itself available to one client for a moment without making others wait.
  bool HasRoomToWait() const;
  // Threads running work (not counting work still waiting for a thread).
  size_t Busy() const;

 private:
  void run();

  const size_t maxThreads_, maxQueued_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  size_t running_ = 0;                       // threads running work; guarded by mu_
  size_t starting_ = 0;                      // threads started, not yet waiting; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace velmo::http
