// Prepared statements: binding plan values and converting result rows to cells.
#include <charconv>
#include <chrono>
#include <limits>

#include "base/strings.h"
#include "driver/mysql/conn_impl.h"

namespace velmo::driver::mysql {
namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Bytes of a text column received directly in the row fetch; columnText fetches longer values a
// second time.
constexpr unsigned long kInlineText = 256;

// 'YYYY-MM-DD HH:MM:SS[.ffffff]' in UTC, the literal form DATETIME and TIMESTAMP accept.
std::string sqlDateTime(Time t) {
  std::string s = formatRFC3339Fixed(t, 6);  // 2024-05-01T10:00:00.000000Z
  s.pop_back();
  // Index 10 is the 'T' after a ten-character date.
  s[10] = ' ';
  if (endsWith(s, ".000000")) s.resize(s.size() - 7);
  return s;
}

// Storage for the bound values of one execution; pointers into it stay valid while it lives.
class ParamBinds {
 public:
  // The vectors get their full size before any bindOne call, because the binds hold addresses of
  // their elements and later growth would leave those dangling. String arguments are bound in
  // place, so args must also outlive the execution.
  Status Bind(const std::vector<query::Value>& args) {
    size_t n = args.size();
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    doubles_.assign(n, 0);
    bools_.assign(n, 0);
    texts_.assign(n, std::string());
    for (size_t i = 0; i < n; ++i) {
      if (auto st = bindOne(i, args[i]); !st) return st;
    }
    return {};
  }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  Status bindOne(size_t i, const query::Value& v) {
    MYSQL_BIND& b = binds_[i];
    if (std::holds_alternative<std::monostate>(v.v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* x = std::get_if<int64_t>(&v.v)) {
      ints_[i] = *x;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
    } else if (auto* d = std::get_if<double>(&v.v)) {
      doubles_[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles_[i];
    } else if (auto* f = std::get_if<bool>(&v.v)) {
      bools_[i] = *f ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &bools_[i];
    } else if (auto* t = std::get_if<Time>(&v.v)) {
      // The formatted text is a temporary, so it is stored in texts_ before its address is bound.
      texts_[i] = sqlDateTime(*t);
      bindText(b, texts_[i]);
    } else if (auto* s = std::get_if<std::string>(&v.v)) {
      bindText(b, *s);
    } else {
      return Fail("argument {} is a list, which binds only inside an IN list", i + 1);
    }
    return {};
  }
  static void bindText(MYSQL_BIND& b, const std::string& s) {
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(s.data());  // read only by the client library
    b.buffer_length = s.size();
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<signed char> bools_;
  std::vector<std::string> texts_;
};

enum class Kind { kSigned, kUnsigned, kFloat, kDouble, kDecimal, kDate, kDateTime, kTime, kText };

// The receiving buffer of one result column.
struct ColumnBuffer {
  Kind kind = Kind::kText;
  // Holds signed and unsigned values alike; toCell reinterprets the bits according to kind.
  int64_t integer = 0;
  float single = 0;
  double dbl = 0;
  MYSQL_TIME time{};
  std::string text;
  // Full byte length of the value, which can exceed the buffer when the text was cut.
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Points the bind at fields of c, so c must stay at the same address until the last fetch. The
// client library converts to the requested buffer type, which lets all integer widths share one
// 64-bit buffer.
void prepareColumn(const MYSQL_FIELD& f, ColumnBuffer& c, MYSQL_BIND& b) {
  b.is_null = &c.isNull;
  b.length = &c.length;
  b.error = &c.error;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      c.kind = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = c.kind == Kind::kUnsigned;
      b.buffer = &c.integer;
      return;
    case MYSQL_TYPE_FLOAT:
      c.kind = Kind::kFloat;
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.single;
      return;
    case MYSQL_TYPE_DOUBLE:
      c.kind = Kind::kDouble;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.dbl;
      return;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      c.kind = f.type == MYSQL_TYPE_TIME                                   ? Kind::kTime
               : f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE ? Kind::kDate
                                                                           : Kind::kDateTime;
      // DATE is received as DATETIME too; kind remembers the difference for formatDateTime.
      b.buffer_type = f.type == MYSQL_TYPE_TIME ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      b.buffer_length = sizeof(MYSQL_TIME);
      return;
    default:
      // Types without a case of their own, such as BIT, JSON and BLOB, arrive as raw bytes and
      // become text cells.
      c.kind = (f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL) ? Kind::kDecimal : Kind::kText;
      c.text.resize(kInlineText);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.text.data();
      b.buffer_length = kInlineText;
      return;
  }
}

// A FLOAT travels as 4 bytes; its shortest decimal text gives the double a reader expects
// (1.1 rather than 1.100000023841858).
double widenFloat(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Returns the value from the inline buffer when it fits: 256 bytes are copied from there, 257
// cause a second fetch of the whole column from offset 0. Must be called while stmt is still on
// the row being read.
Result<std::string> columnText(MYSQL_STMT* stmt, ColumnBuffer& c, unsigned int index) {
  if (c.length <= kInlineText) return std::string(c.text.data(), c.length);
  std::string big(c.length, '\0');
  MYSQL_BIND b{};
  unsigned long len = 0;
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = big.data();
  b.buffer_length = big.size();
  b.length = &len;
  if (mysql_stmt_fetch_column(stmt, &b, index, 0) != 0)
    return Fail("Error {} ({}): {}", mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  big.resize(std::min<unsigned long>(len, big.size()));
  return big;
}

Result<Cell> toCell(MYSQL_STMT* stmt, ColumnBuffer& c, unsigned int index) {
  if (c.isNull) return Cell();
  switch (c.kind) {
    case Kind::kSigned:
      return Cell(c.integer);
    case Kind::kUnsigned: {
      auto u = static_cast<uint64_t>(c.integer);
      // Up to 9223372036854775807 the value fits an int64 cell. Above that, as with
      // 18446744073709551615, it becomes a Decimal, because a cast would turn it negative.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Cell(static_cast<int64_t>(u));
      return Cell(Decimal{std::to_string(u)});
    }
    case Kind::kFloat:
      return Cell(widenFloat(c.single));
    case Kind::kDouble:
      return Cell(c.dbl);
    case Kind::kDate:
    case Kind::kDateTime:
      return Cell(formatDateTime(c.time, c.kind == Kind::kDate));
    case Kind::kTime:
      return Cell(formatTimeOfDay(c.time));
    case Kind::kDecimal:
    case Kind::kText: {
      auto text = columnText(stmt, c, index);
      if (!text) return std::unexpected(text.error());
      if (c.kind == Kind::kDecimal) return Cell(Decimal{std::move(*text)});
      return Cell(std::move(*text));
    }
  }
  return Cell();
}

// Tells whether the current result set carries the OUT parameters of a CALL, from the server
// status flags. The answer changes with each result, so it must be asked before moving to the next
// one.
bool outParams(MYSQL* m) {
  unsigned int status = 0;
  mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_PS_OUT_PARAMS) != 0;
}

}  // namespace

// Reads the fields as UTC. For a real date dateOnly changes nothing: 2024-02-29 gives
// 2024-02-29T00:00:00Z. It only matters for dates the calendar lacks, where it leaves out the time
// part.
std::string formatDateTime(const MYSQL_TIME& t, bool dateOnly) {
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(t.year)), month(t.month), day(t.day)};
  // ok() also rejects days such as 31 April, which sys_days would otherwise shift into the next
  // month.
  if (t.month == 0 || t.day == 0 || !ymd.ok()) {
    // Zero dates have no instant; they keep the server's text.
    std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (dateOnly) return date;
    return fmt::format("{} {:02}:{:02}:{:02}", date, t.hour, t.minute, t.second);
  }
  Time tp = sys_days(ymd) + hours(t.hour) + minutes(t.minute) + seconds(t.second) + microseconds(t.second_part);
  return formatRFC3339(tp);
}

std::string formatTimeOfDay(const MYSQL_TIME& t) {
  // TIME can exceed a day, and hours may arrive split into days: 34 days and 22 hours give 34 * 24
  // + 22 = 838.
  std::string out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second);
  if (t.second_part != 0) out += fmt::format(".{:06}", t.second_part);
  return out;
}

// Works in a fixed order: metadata describes the columns, buffers are bound, the whole result is
// stored on the client, then each fetch overwrites the same buffers. Cells must therefore be
// copied out before the next fetch.
Result<ResultSet> Conn::readResultSet(MYSQL_STMT* stmt) {
  std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return Fail(stmtError(stmt));
  unsigned int n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  ResultSet rs;
  // Sized once and never grown, since binds points into these elements.
  std::vector<ColumnBuffer> cols(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  for (unsigned int i = 0; i < n; ++i) {
    rs.Columns.emplace_back(fields[i].name, fields[i].name_length);
    prepareColumn(fields[i], cols[i], binds[i]);
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0 || mysql_stmt_store_result(stmt) != 0)
    return Fail(stmtError(stmt));
  int rc = 0;
  // Truncation is expected here: it is how a text longer than the inline buffer shows up, and
  // columnText then reads it in full.
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    std::vector<Cell> row;
    row.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      auto cell = toCell(stmt, cols[i], i);
      if (!cell) return std::unexpected(cell.error());
      row.push_back(std::move(*cell));
    }
    rs.Rows.push_back(std::move(row));
  }
  // The loop also ends on a fetch error; without this check a partial result would pass as
  // complete.
  if (rc != MYSQL_NO_DATA) return Fail(stmtError(stmt));
  mysql_stmt_free_result(stmt);
  return rs;
}

// The first ordinary result set becomes the answer; later ones and the out-parameter set of a
// CALL are read and dropped.
Status Conn::takeResult(MYSQL_STMT* stmt, StatementResult& out) {
  // No columns means no result set, as for an INSERT or the closing status of a CALL.
  if (mysql_stmt_field_count(stmt) == 0) return {};
  if (!out.HasSet && !outParams(handle_.get())) {
    auto rs = readResultSet(stmt);
    if (!rs) return std::unexpected(rs.error());
    out.Set = std::move(*rs);
    out.HasSet = true;
    return {};
  }
  // Unwanted sets still have to be read off the connection, or the next command on it would fail
  // as out of sync.
  if (mysql_stmt_store_result(stmt) != 0) return Fail(stmtError(stmt));
  mysql_stmt_free_result(stmt);
  return {};
}

// Prepares, binds and executes one statement, then walks through its results until none is left,
// so that the connection is ready for the next command.
Result<StatementResult> Conn::Run(const Statement& st, std::string_view execContext) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(handle_.get()));
  if (!stmt) return Fail(serverError().Wrap(execContext));
  MYSQL_STMT* s = stmt.get();
  if (mysql_stmt_prepare(s, st.SQL.data(), st.SQL.size()) != 0) return Fail(stmtError(s).Wrap(execContext));
  // Counted only after the server answered the prepare. A reused connection that dies earlier
  // shows no exchanges, and Pool::Use may then retry because nothing was executed.
  ++exchanges_;
  // mysql_stmt_bind_param reads one bind per placeholder, so with too few arguments it would run
  // past the end of the array.
  if (mysql_stmt_param_count(s) != st.Args.size())
    return Fail(
        Error(fmt::format("statement has {} placeholders for {} arguments", mysql_stmt_param_count(s), st.Args.size()))
            .Wrap(execContext));
  // Must live until mysql_stmt_execute returns, which reads the values through these pointers.
  ParamBinds binds;
  if (auto b = binds.Bind(st.Args); !b) return Fail(b.error().Wrap(execContext));
  if (!st.Args.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return Fail(stmtError(s).Wrap(execContext));
  if (mysql_stmt_execute(s) != 0) return Fail(stmtError(s).Wrap(execContext));
  StatementResult out;
  // Read right after the execute, before later results of a CALL replace the count.
  out.AffectedRows = static_cast<int64_t>(mysql_stmt_affected_rows(s));
  if (auto t = takeResult(s, out); !t) return Fail(t.error());
  for (;;) {
    int rc = mysql_stmt_next_result(s);
    // Negative means no further results, zero means another one is ready, and positive is an
    // error.
    if (rc < 0) break;
    if (rc > 0) return Fail(stmtError(s).Wrap(execContext));
    if (auto t = takeResult(s, out); !t) return Fail(t.error());
  }
  return out;
}

}  // namespace velmo::driver::mysql
