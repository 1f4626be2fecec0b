#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "driver/sqlserver/conn_impl.h"
#include "driver/sqlserver/values.h"

namespace velmo::driver::sqlserver {
namespace {

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The process-wide ODBC environment, made on first use and kept for the process.
Result<SQLHENV> environment() {
  static std::once_flag once;
  static SQLHENV env = SQL_NULL_HENV;
  std::call_once(once, [] {
    SQLHENV h = SQL_NULL_HENV;
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) return;
    if (!ok(SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, h);
      return;
    }
    env = h;
  });
  if (env == SQL_NULL_HENV) return Fail("cannot allocate an ODBC environment");
  return env;
}

// Whole seconds left before the deadline, rounded up; 0 without a deadline.
SQLULEN timeoutSeconds(const Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  return static_cast<SQLULEN>(std::max<int64_t>(1, (ms + 999) / 1000));
}

// The login time-out: the DSN's connection timeout, shortened to what is left of ctx.
SQLULEN loginTimeoutSeconds(const Context& ctx, const DSN& dsn) {
  SQLULEN secs = timeoutSeconds(ctx);
  auto own = static_cast<SQLULEN>(std::max(dsn.ConnectTimeoutSec, 0));
  if (own > 0 && (secs == 0 || own < secs)) secs = own;
  return secs;
}

// Strips "[unixODBC]", "[FreeTDS]", "[SQL Server]" prefixes from a diagnostic message.
std::string stripPrefixes(std::string msg) {
  while (!msg.empty() && msg.front() == '[') {
    size_t close = msg.find(']');
    if (close == std::string::npos) break;
    msg.erase(0, close + 1);
  }
  return msg;
}

// Bound storage of one parameter; kept alive until the statement has run.
struct ParamBuf {
  std::string text;
  int64_t i = 0;
  double d = 0;
  unsigned char bit = 0;
  SQLLEN ind = 0;
};

Status bindText(SQLHSTMT stmt, SQLUSMALLINT n, ParamBuf& b) {
  SQLULEN size = std::max<size_t>(1, b.text.size());
  SQLSMALLINT type = size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  if (b.ind != SQL_NULL_DATA) b.ind = static_cast<SQLLEN>(b.text.size());
  SQLRETURN rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, 0, b.text.data(),
                                  static_cast<SQLLEN>(b.text.size()), &b.ind);
  if (!ok(rc)) return Fail("binding parameter {}: {}", n, diagnostics(SQL_HANDLE_STMT, stmt));
  return {};
}

Status bindValue(SQLHSTMT stmt, SQLUSMALLINT n, const query::Value& v, ParamBuf& b) {
  SQLRETURN rc = SQL_SUCCESS;
  if (auto* i = std::get_if<int64_t>(&v.v)) {
    b.i = *i;
    rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.i, 0, &b.ind);
  } else if (auto* d = std::get_if<double>(&v.v)) {
    b.d = *d;
    rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.d, 0, &b.ind);
  } else if (auto* bo = std::get_if<bool>(&v.v)) {
    b.bit = *bo ? 1 : 0;
    rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bit, 0, &b.ind);
  } else if (auto* s = std::get_if<std::string>(&v.v)) {
    b.text = *s;
    return bindText(stmt, n, b);
  } else if (auto* t = std::get_if<Time>(&v.v)) {
    b.text = dateTimeOffsetText(*t);
    return bindText(stmt, n, b);
  } else if (v.IsNull()) {
    b.ind = SQL_NULL_DATA;
    return bindText(stmt, n, b);
  } else {
    return Fail("parameter {}: a list cannot be bound as one value", n);
  }
  if (!ok(rc)) return Fail("binding parameter {}: {}", n, diagnostics(SQL_HANDLE_STMT, stmt));
  return {};
}

// Binds sp_executesql's statement, declaration and values; returns the call escape to run.
Result<std::string> bindExecuteSQL(SQLHSTMT stmt, const Statement& st, std::vector<ParamBuf>& bufs) {
  bufs.resize(st.Args.size() + 2);
  bufs[0].text = st.SQL;
  bufs[1].text = paramDeclaration(st.Args);
  for (SQLUSMALLINT n = 1; n <= 2; ++n)
    if (auto b = bindText(stmt, n, bufs[n - 1]); !b) return std::unexpected(b.error());
  std::string marks = "?, ?";
  for (size_t k = 0; k < st.Args.size(); ++k) {
    if (auto b = bindValue(stmt, static_cast<SQLUSMALLINT>(k + 3), st.Args[k], bufs[k + 2]); !b)
      return std::unexpected(b.error());
    marks += ", ?";
  }
  return fmt::format("{{call sp_executesql({})}}", marks);
}

}  // namespace

std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR msg[1024] = {0};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, msg, sizeof msg, &len);
    if (!ok(rc)) break;
    if (!out.empty()) out += "; ";
    std::string text = stripPrefixes(reinterpret_cast<char*>(msg));
    out += native != 0 ? fmt::format("mssql: {} (error {}, SQLSTATE {})", text, native, reinterpret_cast<char*>(state))
                       : fmt::format("{} (SQLSTATE {})", text, reinterpret_cast<char*>(state));
  }
  return out.empty() ? "unknown ODBC error" : out;
}

std::string paramDeclaration(const std::vector<query::Value>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    const auto& v = args[k].v;
    std::string_view type = "nvarchar(max)";
    if (std::holds_alternative<int64_t>(v))
      type = "bigint";
    else if (std::holds_alternative<double>(v))
      type = "float";
    else if (std::holds_alternative<bool>(v))
      type = "bit";
    else if (std::holds_alternative<Time>(v))
      type = "datetimeoffset(7)";
    if (!out.empty()) out += ", ";
    out += fmt::format("@p{} {}", k + 1, type);
  }
  return out;
}

Result<std::unique_ptr<Conn>> Conn::Open(const DSN& dsn, const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto env = environment();
  if (!env) return std::unexpected(env.error());
  SQLHDBC h = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, *env, &h))) return Fail("cannot allocate an ODBC connection");
  std::unique_ptr<Conn> conn(new Conn());
  conn->dbc_ = Handle<SQL_HANDLE_DBC>(h);
  if (SQLULEN secs = loginTimeoutSeconds(ctx, dsn); secs > 0)
    SQLSetConnectAttr(h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  std::string cs = ODBCConnectionString(dsn);
  SQLRETURN rc = SQLDriverConnect(h, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                  static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(cs.begin(), cs.end(), '\0');
  if (!ok(rc)) return Fail(Error(diagnostics(SQL_HANDLE_DBC, h)));
  conn->connected_ = true;
  return conn;
}

Conn::~Conn() {
  if (connected_) SQLDisconnect(dbc_.get());
}

Status Conn::Ping(const Context& ctx) {
  auto r = Run(ctx, Statement{"SELECT 1", {}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<RunResult> Conn::Run(const Context& ctx, const Statement& st) {
  if (ctx.Done()) return Fail(ctx.Err());
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &raw))) {
    broken_ = true;
    return Fail(Error(diagnostics(SQL_HANDLE_DBC, dbc_.get())));
  }
  Handle<SQL_HANDLE_STMT> stmt(raw);
  if (SQLULEN secs = timeoutSeconds(ctx); secs > 0)
    SQLSetStmtAttr(raw, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
  std::vector<ParamBuf> bufs;
  std::string text = st.SQL;
  if (!st.Args.empty()) {
    auto call = bindExecuteSQL(raw, st, bufs);
    if (!call) return std::unexpected(call.error());
    text = *call;
  }
  CancelGuard guard(ctx, [raw] { SQLCancel(raw); });
  auto res = readResults(
      raw, SQLExecDirect(raw, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size())));
  if (!res || ctx.Done()) {
    // An interrupted statement may leave the connection mid-conversation: do not reuse it.
    if (ctx.Done()) {
      broken_ = true;
      return Fail(ctx.Err());
    }
    if (res.error().kind() == ErrorKind::kDeadlineExceeded) broken_ = true;
    // Connection exceptions (SQLSTATE class 08: the link failed, the server went away).
    if (res.error().message().find("SQLSTATE 08") != std::string::npos) {
      broken_ = true;
      return Fail(Unavailable(res.error()));
    }
  }
  return res;
}

}  // namespace velmo::driver::sqlserver
