/*
 * Runs submitted functions on detached threads that share one mutex, a queue and a few counters.
 * TrySubmit queues the work and starts or wakes a thread; run takes work until it times out idle
 * or the pool stops. Stop waits for threads_ to reach zero, since detached threads cannot be
 * joined.
 */
#include "http/worker_pool.h"

#include <thread>

namespace velmo::http {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleExit)
    : maxThreads_(std::max<size_t>(maxThreads, 1)), maxQueued_(maxQueued), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() { Stop(std::chrono::hours(24)); }

bool WorkerPool::TrySubmit(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  // Idle threads, and threads still starting, take queued work first; work beyond what they can
  // take waits, and counts against the queue's bound.
  size_t ready = idle_ + starting_;
  size_t ahead = queue_.size();
  bool spawn = false;
  // Each ready thread is already owed one queued item, so only the surplus counts as waiting. With
  // 2 busy threads and maxQueued 1, one item waits; the next finds 1 - 0 >= 1 and is refused.
  if (ahead >= ready) {
    if (threads_ < maxThreads_) {
      spawn = true;
    } else if (ahead - ready >= maxQueued_) {
      return false;
    }
  }
  queue_.push_back(std::move(fn));
  if (spawn) {
    ++threads_;
    ++starting_;
    // Needs no notify: the new thread tests the queue before it blocks.
    std::thread([this] { run(); }).detach();
  } else {
    work_.notify_one();
  }
  return true;
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  --starting_;
  while (true) {
    ++idle_;
    bool woke = work_.wait_for(lock, idleExit_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // Stopping alone does not end a thread; the queue is drained first.
    if (queue_.empty() && (stopping_ || !woke)) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the pool may be destroyed
    lock.lock();
    --running_;
  }
  --threads_;
  ended_.notify_all();
}

bool WorkerPool::Stop(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  work_.notify_all();
  return ended_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

bool WorkerPool::HasRoomToWait() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && running_ * 2 <= maxThreads_;
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

size_t WorkerPool::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace velmo::http
