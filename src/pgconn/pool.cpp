#include "pgconn/pgconn.h"

namespace velmo::pgconn {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {
  pool_->lent_.fetch_add(1, std::memory_order_relaxed);
}

Lease::~Lease() {
  if (pool_ && conn_) {
    pool_->lent_.fetch_sub(1, std::memory_order_relaxed);
    pool_->release(std::move(conn_));
  }
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  // A cancel wakes the waiters so that they notice it; the pool may be gone by then.
  std::weak_ptr<Pool> weak = weak_from_this();
  CancelGuard guard(ctx, [weak] {
    if (auto p = weak.lock()) {
      MutexLock lock(p->mu_);
      p->cv_.NotifyAll();
    }
  });
  MutexLock lock(mu_);
  while (true) {
    if (closed_) return Fail(Unavailable(Error("connection pool is closed")));
    if (ctx.Done()) return Fail(ctx.Err());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.Unlock();
      if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
      conn.reset();  // the server ended this session while it was idle
      lock.Lock();
      --open_;
      continue;
    }
    if (open_ < options_.MaxConns) {
      ++open_;
      lock.Unlock();
      auto conn = Conn::Open(options_.ConnInfo, ctx, options_.SessionSetup);
      if (conn) return Lease(shared_from_this(), std::move(*conn));
      lock.Lock();
      --open_;
      cv_.NotifyOne();
      return Fail(Unavailable(conn.error()));
    }
    if (auto deadline = ctx.Deadline()) {
      cv_.WaitUntil(mu_, *deadline);
    } else {
      cv_.Wait(mu_);
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  bool keep = conn->Clean();
  {
    MutexLock lock(mu_);
    if (keep && !closed_ && idle_.size() < options_.MaxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    cv_.NotifyOne();
  }
  conn.reset();  // closes a connection that was not kept, outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.NotifyAll();
  }
  // idle closes here, outside the lock.
}

}  // namespace velmo::pgconn
