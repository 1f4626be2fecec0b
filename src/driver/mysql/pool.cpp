/*
 * Lends connections under one mutex that guards the idle list, the lent count and the closed flag.
 * acquire claims a slot and release gives it back, so a successful acquire must be paired with one
 * release. Opening and closing connections happens outside the lock, so a slow server does not
 * hold up other callers.
 */
#include "driver/mysql/pool_impl.h"

namespace velmo::driver::mysql {

Pool::Pool(DSN dsn, PoolOptions options)
    : dsn_(std::move(dsn)),
      options_(options),
      watchdog_([this](uint64_t threadId) { return killConnection(dsn_, threadId); }) {}

Pool::~Pool() { Close(); }

Result<Pool::Lent> Pool::acquire(const Context& ctx, bool fresh) {
  // Wakes the wait below when ctx is cancelled; registered before taking mu_ because an
  // already-cancelled context runs it at once.
  CancelGuard wake(ctx, [this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's ctx.Done() check and its wait,
    // where it would be lost.
    MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!closed_ && options_.MaxOpen > 0 && lent_ >= options_.MaxOpen) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (auto deadline = ctx.Deadline()) {
      cv_.WaitUntil(mu_, *deadline);
    } else {
      cv_.Wait(mu_);
    }
  }
  if (closed_) return Fail(Unavailable(Error("connection pool is closed")));
  // The slot is claimed before the lock is dropped, so parallel opens cannot exceed MaxOpen; a
  // failed open returns it.
  ++lent_;
  if (!fresh && !idle_.empty()) {
    Lent out{std::move(idle_.back()), true};
    idle_.pop_back();
    return out;
  }
  lock.Unlock();
  auto conn = Conn::Open(ctx, dsn_);
  if (!conn) {
    lock.Lock();
    --lent_;
    cv_.NotifyOne();
    return Fail(Unavailable(conn.error()));
  }
  return Lent{std::move(*conn), false};
}

void Pool::release(std::unique_ptr<Conn> conn, bool keep) {
  std::unique_ptr<Conn> drop;
  {
    MutexLock lock(mu_);
    --lent_;
    if (keep && !closed_ && idle_.size() < options_.MaxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      drop = std::move(conn);
    }
    cv_.NotifyOne();
  }
  // drop closes here, outside the lock.
}

Status Pool::Ping(const Context& ctx, std::string_view errContext) {
  auto pinged = Use<bool>(ctx, errContext, [&](Conn& conn) -> Result<bool> {
    if (auto st = conn.Ping(); !st) return Fail(st.error().Wrap(errContext));
    return true;
  });
  if (!pinged) return Fail(pinged.error());
  return {};
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Wakes all waiters, since each must see closed_ and fail.
    cv_.NotifyAll();
  }
}

}  // namespace velmo::driver::mysql
