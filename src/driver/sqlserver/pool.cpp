/*
 * Lends out connections, reusing idle ones first, with one mutex guarding the idle list and the
 * closed flag. New connections are opened after the lock is released, so a slow connect does not
 * hold up other callers.
 */
#include "driver/sqlserver/pool_impl.h"

namespace velmo::driver::sqlserver {

Result<std::unique_ptr<Conn>> Pool::acquire(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(Unavailable(Error("connection pool is closed")));
    if (!idle_.empty()) {
      auto conn = std::move(idle_.front());
      idle_.pop_front();
      return conn;
    }
  }
  auto conn = Conn::Open(dsn_, ctx);
  if (!conn) return Fail(Unavailable(conn.error()));
  return conn;
}

void Pool::release(std::unique_ptr<Conn> conn) {
  if (conn == nullptr || conn->Broken()) return;
  MutexLock lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

void Pool::Close() {
  // Declared outside the locked block, so the swapped-out connections are destroyed after the
  // mutex is released.
  std::deque<std::unique_ptr<Conn>> drop;
  {
    MutexLock lock(mu_);
    closed_ = true;
    drop.swap(idle_);
  }
}

}  // namespace velmo::driver::sqlserver
