// A pool of ODBC connections to one server, safe for concurrent use. Each unit of work borrows
// one connection; a connection comes back to the idle list only when it is healthy.
#pragma once

#include <atomic>
#include <deque>
#include <memory>

#include "base/mutex.h"
#include "driver/sqlserver/conn_impl.h"

namespace velmo::driver::sqlserver {

class Pool {
 public:
  explicit Pool(DSN dsn) : dsn_(std::move(dsn)) {}

  // Runs work on a borrowed connection (an idle one, else a new one). A failure to connect is
  // returned as it is; the caller adds its context.
  template <typename T, typename F>
  Result<T> Use(const Context& ctx, F&& work) EXCLUDES(mu_) {
    auto conn = acquire(ctx);
    if (!conn) return std::unexpected(conn.error());
    struct Lent {
      std::atomic<size_t>& n;
      explicit Lent(std::atomic<size_t>& count) : n(count) { n.fetch_add(1, std::memory_order_relaxed); }
      ~Lent() { n.fetch_sub(1, std::memory_order_relaxed); }
    } lent(lent_);
    Result<T> r = work(**conn);
    release(std::move(*conn));
    return r;
  }

  void Close() EXCLUDES(mu_);
  // Connections lent out at this moment.
  size_t InUse() const { return lent_.load(std::memory_order_relaxed); }

 private:
  // An idle connection, else a new one.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) EXCLUDES(mu_);
  // Keeps a healthy connection for reuse while fewer than kMaxIdle are idle.
  void release(std::unique_ptr<Conn> conn) EXCLUDES(mu_);

  static constexpr size_t kMaxIdle = 4;
  const DSN dsn_;
  Mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> lent_{0};
};

}  // namespace velmo::driver::sqlserver
