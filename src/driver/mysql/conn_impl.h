// One client connection to a MySQL or MariaDB server, on MariaDB Connector/C.
//
// A Conn is used by one thread at a time (the pool lends it out). Statements use server-side
// prepared statements with bound values; results come back through the binary protocol and are
// converted to driver cells: integers as int64 (unsigned values beyond int64 as Decimal digits),
// FLOAT and DOUBLE as double, DECIMAL as Decimal, DATE/DATETIME/TIMESTAMP as RFC 3339 text in
// UTC, TIME as "[-]HH:MM:SS[.ffffff]" text, NULL as monostate, and everything else (character
// and byte strings, JSON, BIT, ENUM, SET, geometry) as text holding the same bytes.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "driver/driver.h"
#include "driver/mysql/dsn.h"
#include "driver/sql_builder.h"

namespace velmo::driver::mysql {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;

// What one statement produced: its first result set (HasSet false when it produced none) and
// the affected-row count the server reported for it.
struct StatementResult {
  ResultSet Set;
  bool HasSet = false;
  int64_t AffectedRows = 0;
};

class Conn {
 public:
  // Connects and sets the session time zone to UTC (and the DSN's collation). The connect
  // time-out is the DSN's, shortened to what is left of ctx's deadline. extraFlags are
  // additional client capability flags (CLIENT_MULTI_STATEMENTS for scripts).
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const DSN& dsn, unsigned long extraFlags = 0);

  uint64_t ThreadId() const { return threadId_; }
  int Socket() const { return socket_; }

  // Prepares and runs one statement with bound arguments; reads its first result set and
  // drains every further one (and the status of a CALL), so the connection is ready for the
  // next statement. Failures of the statement itself are wrapped with execContext; failures
  // while reading rows are returned unchanged.
  Result<StatementResult> Run(const Statement& st, std::string_view execContext);

  // Sends a text statement (or, with CLIENT_MULTI_STATEMENTS, several) and discards every
  // result. Server errors read "Error 1146 (42S02): Table 'x.y' doesn't exist".
  Status Exec(std::string_view sql);

  // Round trips with the server that completed since ResetExchanges.
  void ResetExchanges() { exchanges_ = 0; }
  size_t Exchanges() const { return exchanges_; }

  Status Ping();

  // True once the connection hit a client-side failure (lost connection, protocol out of
  // sync): it must be closed, not reused.
  bool Broken() const { return broken_; }
  // Marks the connection unusable, for example after a failed rollback.
  void MarkBroken() { broken_ = true; }

 private:
  explicit Conn(MysqlHandle h);
  Error serverError();
  Error stmtError(MYSQL_STMT* stmt);
  Result<ResultSet> readResultSet(MYSQL_STMT* stmt);
  Status takeResult(MYSQL_STMT* stmt, StatementResult& out);

  MysqlHandle handle_;
  uint64_t threadId_ = 0;
  int socket_ = -1;
  bool broken_ = false;
  size_t exchanges_ = 0;
};

// Opens a side connection with the DSN's credentials and ends server connection threadId with
// whatever it is running ("KILL CONNECTION"; its open transaction rolls back). The whole
// connection goes rather than just its statement because KILL QUERY only cuts a SLEEP short:
// the procedure or batch around it carries on. True when the server took the request (or the
// connection was gone already).
bool killConnection(const DSN& dsn, uint64_t threadId);

// Formats a date or date-time value as RFC 3339 in UTC; a zero date keeps its SQL text
// ("0000-00-00", with " 00:00:00" unless dateOnly).
std::string formatDateTime(const MYSQL_TIME& t, bool dateOnly);
// Formats a TIME value: "[-]HH:MM:SS" plus ".ffffff" when it has a fraction.
std::string formatTimeOfDay(const MYSQL_TIME& t);

}  // namespace velmo::driver::mysql
