// A pool of connections to one server, safe for concurrent use, with deadline-bounded use.
//
// Use(ctx, ...) lends a connection for one unit of work: it waits for a free slot (bounded by
// ctx), takes an idle connection or opens one, watches the work with the watchdog (so an
// expired or cancelled context stops the statement on the server), and afterwards keeps the
// connection only when it is healthy and its watch did not fire.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "driver/mysql/conn_impl.h"
#include "driver/mysql/dsn.h"
#include "driver/mysql/watchdog.h"

namespace velmo::driver::mysql {

struct PoolOptions {
  size_t MaxOpen = 0;  // 0: no limit on connections lent out at once
  size_t MaxIdle = 4;  // idle connections kept for reuse
};

class Pool {
 public:
  explicit Pool(DSN dsn, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Work done on a lent connection. A client-side failure marks the connection broken.
  template <typename T>
  using Work = std::function<Result<T>(Conn&)>;

  // Runs work on a connection under ctx. The work's own errors are returned as they are; a
  // failure to get a connection, and the context's error when it ended the work ("context
  // deadline exceeded", "context canceled"), are wrapped with errContext.
  template <typename T>
  Result<T> Use(const Context& ctx, std::string_view errContext, const Work<T>& work) EXCLUDES(mu_);

  // Pings the server on a pooled connection, opening one when none is idle.
  Status Ping(const Context& ctx, std::string_view errContext) EXCLUDES(mu_);

  // Closes the idle connections; connections lent out close when returned.
  void Close() EXCLUDES(mu_);
  // Connections lent out at this moment.
  size_t InUse() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lent_;
  }

  const DSN& dsn() const { return dsn_; }

 private:
  struct Lent {
    std::unique_ptr<Conn> conn;
    bool reused = false;
  };
  // A connection for one use: an idle one unless fresh, else a new one; waits for a slot
  // while MaxOpen connections are lent out.
  Result<Lent> acquire(const Context& ctx, bool fresh) EXCLUDES(mu_);
  void release(std::unique_ptr<Conn> conn, bool keep) EXCLUDES(mu_);

  const DSN dsn_;
  const PoolOptions options_;
  Watchdog watchdog_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  size_t lent_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

template <typename T>
Result<T> Pool::Use(const Context& ctx, std::string_view errContext, const Work<T>& work) {
  if (ctx.Done()) return std::unexpected(ctx.Err().Wrap(errContext));
  for (int attempt = 0;; ++attempt) {
    auto lent = acquire(ctx, attempt > 0);
    if (!lent) return std::unexpected(lent.error().Wrap(errContext));
    Conn& conn = *lent->conn;
    conn.ResetExchanges();
    auto watch = watchdog_.Arm(ctx, conn.ThreadId(), conn.Socket());
    Result<T> out = work(conn);
    bool fired = watch->Disarm();
    // An idle connection that the server dropped fails on its first exchange, before the work
    // could change anything: retry once on a new connection.
    bool stale = !out && !fired && lent->reused && conn.Broken() && conn.Exchanges() == 0;
    bool keep = !fired && !conn.Broken();
    release(std::move(lent->conn), keep);
    if (fired) return std::unexpected(ctx.Err().Wrap(errContext));
    if (stale && attempt == 0) continue;
    return out;
  }
}

}  // namespace velmo::driver::mysql
