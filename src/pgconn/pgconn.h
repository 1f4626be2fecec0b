// PostgreSQL connections and a connection pool over libpq, shared by everything that talks to a
// PostgreSQL server (the postgres driver, the admin store).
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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace velmo::pgconn {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// Statement parameters in the server's text form; nothing is NULL.
using Params = std::vector<std::optional<std::string>>;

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
  // Connects (honouring ctx and the connection string's connect_timeout) and runs sessionSetup
  // (SQL text, may be empty) on the new session. Server notices are discarded.
  static Result<std::unique_ptr<Conn>> Open(const std::string& conninfo, const Context& ctx,
                                            const std::string& sessionSetup = "");

  // Runs one statement with bound parameters. With prepare, the statement is prepared once on
  // this connection and reused by its SQL text. Returns a result whose status is a success; a
  // server error becomes an Error such as "ERROR: ... (SQLSTATE 42P01)", of kind kUnavailable
  // when it ended the session.
  Result<ResultPtr> Exec(const Context& ctx, const std::string& sql, const Params& params, bool prepare);
  // Runs SQL text without parameters (several statements allowed); the last result is returned.
  Result<ResultPtr> ExecSimple(const Context& ctx, const std::string& sql);

  // Idle in no transaction, connected, and no wait was abandoned.
  bool Clean() const;
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(pg_.get()); }
  // Whether an idle connection is still usable: reads anything the server sent meanwhile (such
  // as a termination notice) without blocking.
  bool Alive();

 private:
  Conn(ConnPtr pg, std::shared_ptr<Waker> waker) : pg_(std::move(pg)), waker_(std::move(waker)) {}
  Status awaitReady(const Context& ctx);
  Result<ResultPtr> collect(const Context& ctx);
  void cancelAndDrain();
  Result<std::string> preparedName(const Context& ctx, const std::string& sql, int nParams);
  Error connError() const;

  ConnPtr pg_;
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

struct PoolOptions {
  std::string ConnInfo;                                 // a libpq connection string (key=value or URL form)
  int MaxConns = 1;                                     // connections open at once: idle, on loan and connecting
  size_t MaxIdle = std::numeric_limits<size_t>::max();  // idle connections kept for reuse
  std::string SessionSetup;                             // run on every new session
};

// At most MaxConns connections, opened on demand and kept idle (up to MaxIdle) between uses.
// Thread-safe; create with std::make_shared.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  ~Pool() { Close(); }

  // Lends an idle connection, opens a new one while fewer than MaxConns are open, or waits for
  // one to come back. Waiting and connecting end with ctx's error at its deadline or cancel; a
  // failure to connect, and a closed pool ("connection pool is closed"), are kUnavailable.
  Result<Lease> Acquire(const Context& ctx) EXCLUDES(mu_);
  // Closes the idle connections; connections on loan are closed when they come back.
  void Close() EXCLUDES(mu_);
  // Connections on loan at this moment.
  size_t InUse() const { return lent_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn) EXCLUDES(mu_);

  const PoolOptions options_;
  std::atomic<size_t> lent_{0};
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // idle plus on loan plus connecting
  bool closed_ GUARDED_BY(mu_) = false;
};

// e as a failure to reach the server (ErrorKind::kUnavailable); a context's end stays as it is.
Error Unavailable(const Error& e);

// One line of text from a libpq message: blanks and line breaks collapsed, ends trimmed.
std::string OneLine(std::string_view text);

}  // namespace velmo::pgconn
