#include "driver/driver.h"
#include "driver/postgres/conn_impl.h"

namespace velmo::driver::postgres {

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
      std::lock_guard<std::mutex> lock(p->mu_);
      p->cv_.notify_all();
    }
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (closed_) return Fail(Unavailable(Error("connection pool is closed")));
    if (ctx.Done()) return Fail(ctx.Err());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
      conn.reset();  // the server ended this session while it was idle
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < cfg_.MaxConns) {
      ++open_;
      lock.unlock();
      auto conn = Conn::Open(cfg_.ConnInfo, ctx);
      if (conn) return Lease(shared_from_this(), std::move(*conn));
      lock.lock();
      --open_;
      cv_.notify_one();
      return Fail(Unavailable(conn.error()));
    }
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  bool keep = conn->Clean();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    cv_.notify_one();
  }
  conn.reset();  // closes a connection that was not kept, outside the lock
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
}

}  // namespace velmo::driver::postgres
