/*
 * Carries cancellation and deadlines through a chain of shared states. A child takes the earlier
 * deadline and registers a callback on its parent, so cancelling a context reaches its
 * descendants. The state's mutex guards the callbacks, which run with it released. A passing
 * deadline runs no callback; it is noticed when the clock is compared.
 */
#include "base/context.h"

#include <condition_variable>
#include <vector>

namespace velmo {

Context::State::~State() {
  // Id 0 means that nothing was registered, because the parent was already cancelled. Otherwise
  // the entry goes, so a long-lived parent does not collect callbacks of dead children.
  if (parent && parentCallback != 0) {
    std::lock_guard<std::mutex> lock(parent->mu);
    parent->callbacks.erase(parentCallback);
  }
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::child(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  s->parent = parent.state_;
  // The child follows its parent's cancellation; a weak reference keeps the parent from
  // holding the child alive.
  std::weak_ptr<State> weak = s;
  s->parentCallback = parent.OnCancel([weak] {
    if (auto c = weak.lock()) Context(c).Cancel();
  });
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) { return child(parent, deadline); }

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return child(parent, Clock::now() + timeout);
}

Context Context::WithCancel(const Context& parent) { return child(parent, std::nullopt); }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Done() const {
  if (state_->cancelled.load()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  if (state_->cancelled.load()) return Error("context canceled", ErrorKind::kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return Error();
}

void Context::Cancel() const {
  // Only the first caller runs the callbacks; a later one returns at once, perhaps before they
  // have finished.
  if (state_->cancelled.exchange(true)) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    // Marked under the lock, so RemoveCallback can tell a running callback from a finished one.
    state_->running = it->first;
    state_->runner = std::this_thread::get_id();
    state_->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->ran.notify_all();
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Cancel sets the flag before it takes the lock, so a callback is either stored in time to be
    // run or run right here; none is lost.
    if (!state_->cancelled.load()) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
  // Waits for a callback running on another thread. A callback that removes itself must not wait,
  // or it would block forever.
  if (state_->runner != std::this_thread::get_id()) state_->ran.wait(lock, [&] { return state_->running != id; });
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  auto until = Context::Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  CancelGuard guard(ctx, [state] {
    // Taking the lock keeps the wake-up from falling between the sleeper's check and its wait.
    std::lock_guard<std::mutex> lock(state->first);
    state->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->first);
  state->second.wait_until(lock, until, [&] { return ctx.Done(); });
  return !ctx.Done();
}

}  // namespace velmo
