/*
 * Runs one background thread that stops expired or cancelled statements and, if that does not
 * help, shuts their sockets. Arm puts an entry in a map under mu and wakes the thread; a
 * cancellation only flags the entry and leaves the work to the thread. The thread's loop fires due
 * entries one by one, then sweeps for expired graces, then sleeps until the nearest time. Disarm
 * erases the entry, which ends further work on it.
 */
#include "driver/mysql/watchdog.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velmo::driver::mysql {

using Clock = Context::Clock;

struct Watchdog::Shared {
  // Phases only move forward, so an entry gets at most one kill request; kKilling covers the time
  // the lock is released for it.
  enum class Phase { kArmed, kKilling, kKilled };
  struct Entry {
    uint64_t threadId = 0;
    int fd = -1;
    std::optional<Clock::time_point> deadline;
    bool cancelled = false;
    Phase phase = Phase::kArmed;
    Clock::time_point killedAt;
    bool socketShut = false;
  };

  KillFn kill;
  Duration grace;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;  // guarded by mu
  uint64_t nextId = 1;                // guarded by mu
  bool stop = false;                  // guarded by mu
  std::thread thread;                 // started on first Arm, under mu

  void shutSocket(Entry& e) {
    if (!e.socketShut && e.fd >= 0) ::shutdown(e.fd, SHUT_RDWR);
    // Set even when there is no descriptor to shut, so that sweep stops considering the entry.
    e.socketShut = true;
  }

  // Fires one due entry, if any: runs the kill without the lock. Returns whether it did.
  bool fireDue(std::unique_lock<std::mutex>& lock) {
    auto now = Clock::now();
    for (auto& [id, e] : entries) {
      if (e.phase != Phase::kArmed || !(e.cancelled || (e.deadline && *e.deadline <= now))) continue;
      e.phase = Phase::kKilling;
      // Copied because Disarm may erase the entry once the lock is released; e must not be used
      // after that.
      uint64_t key = id, threadId = e.threadId;
      lock.unlock();
      bool ok = kill(threadId);
      lock.lock();
      // The caller may have disarmed meanwhile; then the socket is no longer ours to touch.
      if (auto it = entries.find(key); it != entries.end()) {
        it->second.phase = Phase::kKilled;
        it->second.killedAt = Clock::now();
        if (!ok) shutSocket(it->second);
      }
      // The map may have changed while unlocked, so the next call scans afresh instead of going on
      // here.
      return true;
    }
    return false;
  }

  // Shuts sockets whose kill got no answer within the grace; returns the next time to look.
  std::optional<Clock::time_point> sweep() {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (auto& [id, e] : entries) {
      if (e.phase == Phase::kArmed && e.deadline) consider(*e.deadline);
      if (e.phase != Phase::kKilled || e.socketShut) continue;
      // With a kill answered at 10 s and a grace of 2 s, the socket is shut by the first sweep
      // from 12 s on.
      auto due = e.killedAt + std::chrono::duration_cast<Clock::duration>(grace);
      if (due <= now) {
        shutSocket(e);
      } else {
        consider(due);
      }
    }
    return next;
  }

  void run() {
    // Held from the checks until the wait releases it, so a change made under mu cannot slip in
    // between unnoticed.
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      if (fireDue(lock)) continue;
      auto next = sweep();
      if (next) {
        cv.wait_until(lock, *next);
      } else {
        cv.wait(lock);
      }
    }
  }
};

Watchdog::Watchdog(KillFn kill, Duration grace) : shared_(std::make_shared<Shared>()) {
  shared_->kill = std::move(kill);
  shared_->grace = grace;
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

std::unique_ptr<Watchdog::Watch> Watchdog::Arm(const Context& ctx, uint64_t threadId, int fd) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // A raw pointer is enough, as the destructor joins the thread before it gives up shared_.
    if (!shared_->thread.joinable()) shared_->thread = std::thread([s = shared_.get()] { s->run(); });
    id = shared_->nextId++;
    Shared::Entry e;
    e.threadId = threadId;
    e.fd = fd;
    e.deadline = ctx.Deadline();
    shared_->entries.emplace(id, e);
  }
  shared_->cv.notify_all();
  // Built after the lock is released, since the cancellation callback takes mu itself.
  return std::make_unique<Watch>(shared_, id, ctx);
}

Watchdog::Watch::Watch(std::shared_ptr<Shared> shared, uint64_t id, const Context& ctx)
    : shared_(std::move(shared)), id_(id) {
  std::weak_ptr<Shared> weak = shared_;
  cancel_ = std::make_unique<CancelGuard>(ctx, [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      auto it = s->entries.find(id);
      if (it == s->entries.end()) return;
      it->second.cancelled = true;
    }
    s->cv.notify_all();
  });
}

Watchdog::Watch::~Watch() { Disarm(); }

bool Watchdog::Watch::Disarm() {
  if (disarmed_) return fired_;
  disarmed_ = true;
  cancel_.reset();
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto it = shared_->entries.find(id_);
  if (it != shared_->entries.end()) {
    // An entry in kKilling counts as fired too: the request may already be on its way.
    fired_ = it->second.phase != Shared::Phase::kArmed;
    shared_->entries.erase(it);
  }
  return fired_;
}

}  // namespace velmo::driver::mysql
