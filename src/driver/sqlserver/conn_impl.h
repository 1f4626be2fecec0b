// One ODBC connection to the server through the FreeTDS driver, and the statements run on it.
// Internal to the driver (holds ODBC handles); one thread at a time per connection.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "driver/driver.h"
#include "driver/sql_builder.h"
#include "driver/sqlserver/dsn.h"

namespace velmo::driver::sqlserver {

// Owns one ODBC handle of the given type and frees it on destruction.
template <SQLSMALLINT Type>
class Handle {
 public:
  Handle() = default;
  explicit Handle(SQLHANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = SQL_NULL_HANDLE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = SQL_NULL_HANDLE;
    }
    return *this;
  }
  SQLHANDLE get() const { return h_; }
  void reset() {
    if (h_ != SQL_NULL_HANDLE) SQLFreeHandle(Type, h_);
    h_ = SQL_NULL_HANDLE;
  }

 private:
  SQLHANDLE h_ = SQL_NULL_HANDLE;
};

// The diagnostic records of a handle as one text: "[SQLSTATE] message; ...". The driver
// manager's and driver's bracketed prefixes are removed.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle);

// Rows read from one statement: the first result set, and the affected-row count of the
// statement when it produced no result set.
struct RunResult {
  ResultSet Set;
  int64_t AffectedRows = 0;
};

class Conn {
 public:
  // Connects with the DSN's settings, giving up at the context's deadline.
  static Result<std::unique_ptr<Conn>> Open(const DSN& dsn, const Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs st: plain text when it has no arguments, else through sp_executesql with the named
  // parameters declared from the bound values' types. The statement is stopped at the
  // context's deadline or cancellation. Errors are the server's or client's diagnostics.
  Result<RunResult> Run(const Context& ctx, const Statement& st);

  // A round trip that proves the connection works.
  Status Ping(const Context& ctx);

  // After a client-side failure or an interrupted statement the connection is not reused.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  Conn() = default;
  Handle<SQL_HANDLE_DBC> dbc_;
  bool connected_ = false;
  bool broken_ = false;
};

// Reads what an executed statement returned: the first result set's rows (values through
// normalize), the affected-row count, and any error raised by a later result. execRC is the
// return code of the execution.
Result<RunResult> readResults(SQLHSTMT stmt, SQLRETURN execRC);

// The parameter declaration for sp_executesql: "@p1 bigint, @p2 nvarchar(max)".
std::string paramDeclaration(const std::vector<query::Value>& args);

}  // namespace velmo::driver::sqlserver
