// The postgres driver's view of the shared libpq connection layer (pgconn/pgconn.h): statements
// take query values as parameters, and every session is set up for decoding results (TimeZone
// UTC, DateStyle ISO, hex bytea output, exact float output).
//
// A Conn is used by one thread at a time; the Pool is thread-safe. Waits, cancellation and
// connection health are the layer's: see pgconn/pgconn.h.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "driver/postgres/dsn.h"
#include "pgconn/pgconn.h"
#include "query/plan.h"

namespace velmo::driver::postgres {

using PgResultPtr = pgconn::ResultPtr;

// A connection on loan, seen through query values.
class Conn {
 public:
  explicit Conn(pgconn::Conn& conn) : conn_(conn) {}

  // Runs one statement with bound parameters (see pgconn::Conn::Exec). A value that has no
  // parameter text fails as "parameter $N: ...".
  Result<PgResultPtr> Exec(const Context& ctx, const std::string& sql, const std::vector<query::Value>& args,
                           bool prepare);
  Result<PgResultPtr> ExecSimple(const Context& ctx, const std::string& sql) { return conn_.ExecSimple(ctx, sql); }
  PGTransactionStatusType TxStatus() const { return conn_.TxStatus(); }

 private:
  pgconn::Conn& conn_;
};

// A connection on loan; goes back to the pool (or is closed when unclean) when destroyed.
class Lease {
 public:
  explicit Lease(pgconn::Lease lease) : lease_(std::move(lease)), conn_(*lease_) {}
  Conn* operator->() { return &conn_; }
  Conn& operator*() { return conn_; }

 private:
  pgconn::Lease lease_;
  Conn conn_;
};

// At most MaxConns connections, opened on demand and kept idle between uses. Thread-safe.
class Pool {
 public:
  explicit Pool(const PoolConfig& cfg);

  // Lends a connection (see pgconn::Pool::Acquire).
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections; connections on loan are closed when they come back.
  void Close() { pool_->Close(); }
  // Connections on loan at this moment.
  size_t InUse() const { return pool_->InUse(); }

 private:
  std::shared_ptr<pgconn::Pool> pool_;
};

}  // namespace velmo::driver::postgres
