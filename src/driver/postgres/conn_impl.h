// Connections and the connection pool of the postgres driver (libpq).
//
// A Conn is one server session, used by one thread at a time: the pool lends it for one
// statement (or one transaction) and takes it back. Every wait on the server is bounded by the
// caller's Context: when the deadline passes or the context is cancelled, the running statement
// is cancelled on the server (a cancel request), its remaining results are read and discarded,
// and the context's error is returned. A connection that is not idle and healthy afterwards is
// closed instead of going back to the pool.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "driver/postgres/dsn.h"
#include "query/plan.h"

namespace velmo::driver::postgres {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

// An eventfd that a context's cancel callback signals to wake a thread waiting in poll().
// Shared with the callback so that a late callback never touches a closed descriptor.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Signal();
  void Drain();

 private:
  int fd_ = -1;
};

class Conn {
 public:
  // Connects (honouring ctx and the DSN's connect_timeout) and prepares the session: TimeZone
  // UTC, DateStyle ISO, hex bytea output, exact float output.
  static Result<std::unique_ptr<Conn>> Open(const std::string& conninfo, const Context& ctx);

  // Runs one statement with bound parameters. With prepare, the statement is prepared once on
  // this connection and reused by its SQL text. Returns a result whose status is a success; a
  // server error becomes an Error such as "ERROR: ... (SQLSTATE 42P01)".
  Result<PgResultPtr> Exec(const Context& ctx, const std::string& sql, const std::vector<query::Value>& args,
                           bool prepare);
  // Runs SQL text without parameters (several statements allowed).
  Result<PgResultPtr> ExecSimple(const Context& ctx, const std::string& sql);

  // Idle in no transaction, connected, and no wait was abandoned.
  bool Clean() const;
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(pg_.get()); }
  // Whether an idle connection is still usable: reads anything the server sent meanwhile (such
  // as a termination notice) without blocking.
  bool Alive();

 private:
  Conn(PgConnPtr pg, std::shared_ptr<Waker> waker) : pg_(std::move(pg)), waker_(std::move(waker)) {}
  Status awaitReady(const Context& ctx);
  Result<PgResultPtr> collect(const Context& ctx);
  void cancelAndDrain();
  Result<std::string> preparedName(const Context& ctx, const std::string& sql, int nParams);
  Error connError() const;

  PgConnPtr pg_;
  std::shared_ptr<Waker> waker_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  uint64_t nextStatement_ = 0;
  std::string lastCode_;  // SQLSTATE of the last failed statement
  bool broken_ = false;
};

class Pool;

// A connection on loan; gives it back (or closes it when unclean) when destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// At most MaxConns connections, opened on demand and kept idle between uses.
// Thread-safe; create with std::make_shared.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}
  ~Pool() { Close(); }

  // Lends an idle connection, opens a new one while fewer than MaxConns are open, or waits for
  // one to come back. Waiting and connecting end with ctx's error at its deadline or cancel.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections; connections on loan are closed when they come back.
  void Close();
  // Connections on loan at this moment.
  size_t InUse() const { return lent_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  std::atomic<size_t> lent_{0};
  void release(std::unique_ptr<Conn> conn);

  const PoolConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_: idle plus on loan plus connecting
  bool closed_ = false;                      // guarded by mu_
};

// One line of text from a libpq message: blanks and line breaks collapsed, ends trimmed.
std::string oneLine(std::string_view text);

}  // namespace velmo::driver::postgres
