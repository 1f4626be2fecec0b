// Reading rows and counts from an executed ODBC statement.

#include <optional>

#include "driver/sqlserver/conn_impl.h"
#include "driver/sqlserver/values.h"

namespace velmo::driver::sqlserver {
namespace {

// Date-time types as the FreeTDS driver reports them.
constexpr SQLSMALLINT kSSTime2 = -154;
constexpr SQLSMALLINT kSSTimestampOffset = -155;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Reads a whole column value in chunks as the C type (SQL_C_CHAR or SQL_C_BINARY). Nothing
// when the value is NULL.
Result<std::optional<std::string>> getData(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT ctype) {
  std::string out;
  char buf[8192];
  // Text chunks end in a terminating zero that must not reach the result, so they hold one byte
  // less. A text of 20000 bytes arrives as 8191, 8191 and 3618.
  const SQLLEN room = ctype == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return Fail(Error(diagnostics(SQL_HANDLE_STMT, stmt)));
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    // On a truncated read the indicator gives the length that was left before the call, or
    // SQL_NO_TOTAL, not the bytes delivered. In both cases the buffer is full, so room is the
    // right count.
    SQLLEN got = (ind == SQL_NO_TOTAL || ind > room) ? room : ind;
    out.append(buf, static_cast<size_t>(got));
    // SQL_SUCCESS marks the last chunk; SQL_SUCCESS_WITH_INFO signals truncation and leads to
    // another read.
    if (rc == SQL_SUCCESS) break;
  }
  return std::optional<std::string>(std::move(out));
}

// Reads a value of fixed size in one call. T must have the size and layout of ctype, because the
// driver writes straight into v.
template <typename T>
Result<std::optional<T>> getFixed(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT ctype) {
  T v{};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(stmt, col, ctype, &v, sizeof v, &ind);
  if (!ok(rc)) return Fail(Error(diagnostics(SQL_HANDLE_STMT, stmt)));
  if (ind == SQL_NULL_DATA) return std::optional<T>();
  return std::optional<T>(v);
}

// Passes an error on, turns NULL into an empty Cell, and calls convert only when there is a value.
template <typename T, typename F>
Result<Cell> toCell(Result<std::optional<T>> r, F convert) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return Cell();
  return Cell(convert(std::move(**r)));
}

Result<Cell> readCell(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT type) {
  switch (type) {
    case SQL_BIT:
      return toCell(getFixed<unsigned char>(stmt, col, SQL_C_BIT), [](unsigned char b) { return b != 0; });
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      // All integer widths are fetched as 64 bits, so one cell type covers them.
      return toCell(getFixed<int64_t>(stmt, col, SQL_C_SBIGINT), [](int64_t i) { return i; });
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return toCell(getFixed<double>(stmt, col, SQL_C_DOUBLE), [](double d) { return d; });
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Decimals are fetched as text, which keeps digits that a double would round.
      return toCell(getData(stmt, col, SQL_C_CHAR), [](std::string s) { return Decimal{std::move(s)}; });
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
    case kSSTime2:
    case kSSTimestampOffset:
      return toCell(getData(stmt, col, SQL_C_CHAR), [](std::string s) { return normalizeDateTime(s); });
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
    case SQL_GUID: {
      auto r = getData(stmt, col, SQL_C_BINARY);
      if (!r) return std::unexpected(r.error());
      if (!*r) return Cell();
      return normalizeBytes(std::move(**r));
    }
    default:
      return toCell(getData(stmt, col, SQL_C_CHAR), [](std::string s) { return s; });
  }
}

// Collects column names and types first, then the rows, since the type picks how readCell fetches
// a value. Cells are read from left to right, the order ODBC drivers may insist on for SQLGetData.
Result<ResultSet> readSet(SQLHSTMT stmt, SQLSMALLINT ncols) {
  ResultSet set;
  std::vector<SQLSMALLINT> types;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
    SQLCHAR name[512] = {0};
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!ok(SQLDescribeCol(stmt, c, name, sizeof name, &nameLen, &type, &size, &digits, &nullable)))
      return Fail(Error(diagnostics(SQL_HANDLE_STMT, stmt)));
    set.Columns.emplace_back(reinterpret_cast<char*>(name));
    types.push_back(type);
  }
  for (;;) {
    SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return Fail(Error(diagnostics(SQL_HANDLE_STMT, stmt)));
    std::vector<Cell> row;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
      // ODBC counts columns from 1 while the vector starts at 0.
      auto cell = readCell(stmt, c, types[c - 1]);
      if (!cell) return std::unexpected(cell.error());
      row.push_back(std::move(*cell));
    }
    set.Rows.push_back(std::move(row));
  }
  return set;
}

}  // namespace

// Takes the return code of the execution and walks through the results of the whole batch. An
// error in a later statement may surface only through SQLMoreResults, so stopping after the first
// set could miss it.
Result<RunResult> readResults(SQLHSTMT stmt, SQLRETURN rc) {
  RunResult out;
  bool haveSet = false;
  while (rc != SQL_NO_DATA) {
    if (!ok(rc)) {
      std::string diag = diagnostics(SQL_HANDLE_STMT, stmt);
      // HYT00 is the ODBC state for an expired timeout; it becomes kDeadlineExceeded so that
      // callers can tell it from a server error.
      bool timeout = diag.find("SQLSTATE HYT00") != std::string::npos;
      return Fail(Error(diag, timeout ? ErrorKind::kDeadlineExceeded : ErrorKind::kNone));
    }
    SQLSMALLINT ncols = 0;
    if (!ok(SQLNumResultCols(stmt, &ncols))) return Fail(Error(diagnostics(SQL_HANDLE_STMT, stmt)));
    if (ncols > 0) {
      if (!haveSet) {  // later result sets are read past by SQLMoreResults, not returned
        auto set = readSet(stmt, ncols);
        if (!set) return std::unexpected(set.error());
        out.Set = std::move(*set);
        haveSet = true;
      }
    } else {
      SQLLEN n = -1;
      // A negative count means that none is available and is ignored. A later count replaces an
      // earlier one: updates of 3 and then 5 rows leave 5.
      if (ok(SQLRowCount(stmt, &n)) && n >= 0) out.AffectedRows = n;
    }
    rc = SQLMoreResults(stmt);
  }
  return out;
}

}  // namespace velmo::driver::sqlserver
