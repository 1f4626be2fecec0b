// Deadlines and cancellation for database and network work.
//
// A Context is a cheap handle (shared state) that carries an optional deadline and a cancelled
// flag. Work that blocks checks Deadline() to bound its waits and registers a cancel callback
// (OnCancel) so that another thread's Cancel() can interrupt it - for example by sending a
// cancel request to a database server. A child made with WithTimeout/WithDeadline ends when its
// own deadline passes or when its parent is cancelled.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace velmo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  static Context Background();
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that can be cancelled on its own, with the parent's deadline.
  static Context WithCancel(const Context& parent);

  std::optional<Clock::time_point> Deadline() const { return state_->deadline; }

  // Time left before the deadline (zero when passed); nothing without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // True once cancelled or past the deadline.
  bool Done() const;

  // "context deadline exceeded" or "context canceled"; a default Error while not done.
  Error Err() const;

  // Marks the context cancelled and runs the registered callbacks once, on this thread.
  void Cancel() const;

  // Registers fn to run when the context is cancelled; runs it at once when it already was.
  // Returns an id for RemoveCallback. Callbacks must be quick and must not call back into this
  // context's registration functions.
  // RemoveCallback waits while another thread is running the callback, so that what the
  // callback refers to may be destroyed as soon as it returns.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

 private:
  struct State {
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    uint64_t nextId = 1;                                  // guarded by mu
    std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
    // The callback that Cancel is running, and on which thread; guarded by mu.
    uint64_t running = 0;
    std::thread::id runner;
    std::condition_variable ran;
    std::shared_ptr<State> parent;
    uint64_t parentCallback = 0;
    ~State();
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Context child(const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
};

// Removes a cancel callback when it goes out of scope.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelGuard() { ctx_.RemoveCallback(id_); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

// Waits for d, or less when ctx ends first (cancelled or past its deadline). Returns whether the
// whole time passed with ctx still running.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace velmo
