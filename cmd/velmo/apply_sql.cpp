// `velmo apply-sql`: runs an SQL script in batches on one connection.
#include "apply_sql.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "common.h"
#include "driver/mysql/session.h"
#include "driver/sqlserver/session.h"

namespace velmo::cmd {
namespace {

// One budget for the whole run: waiting for the database, the marker check and the batches share
// the same context. A database that first answers after 50 seconds leaves about 70 for the rest.
constexpr auto kOverallDeadline = std::chrono::seconds(120);
constexpr auto kPingInterval = std::chrono::seconds(1);

// Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
// negative char values, such as UTF-8 bytes where char is signed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Returns a view into the caller's storage, so the text behind s must outlive the result. Text
// made up of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole trimmed line must be the two letters: "  go " separates, while "GO;" and "GO 5" stay
// in the batch as ordinary text.
bool isSeparator(std::string_view line) {
  std::string_view t = trim(line);
  return t.size() == 2 && (t[0] == 'G' || t[0] == 'g') && (t[1] == 'O' || t[1] == 'o');
}

// The script's connection, whichever the driver.
class Session {
 public:
  // Sessions are owned and destroyed through unique_ptr<Session>, so the destructor has to be
  // virtual for the driver's session to be released.
  virtual ~Session() = default;
  virtual Status Ping(const Context& ctx) = 0;
  virtual Status ExecBatch(const Context& ctx, std::string_view sql) = 0;
  // Whether the marker table exists; false for drivers without a marker check.
  virtual Result<bool> MarkerExists(const Context&, std::string_view, std::string_view) { return false; }
};

class MySQLSession final : public Session {
 public:
  explicit MySQLSession(std::unique_ptr<driver::mysql::ScriptSession> s) : s_(std::move(s)) {}
  Status Ping(const Context& ctx) override { return s_->Ping(ctx); }
  Status ExecBatch(const Context& ctx, std::string_view sql) override { return s_->ExecBatch(ctx, sql); }

 private:
  std::unique_ptr<driver::mysql::ScriptSession> s_;
};

class SQLServerSession final : public Session {
 public:
  explicit SQLServerSession(std::unique_ptr<driver::sqlserver::ScriptSession> s) : s_(std::move(s)) {}
  Status Ping(const Context& ctx) override { return s_->Ping(ctx); }
  Status ExecBatch(const Context& ctx, std::string_view sql) override { return s_->ExecBatch(ctx, sql); }
  // Binds the marker check to this session and context, so its queries run on the script's own
  // connection under the same deadline. The check itself takes any query function, which keeps it
  // independent of the driver.
  Result<bool> MarkerExists(const Context& ctx, std::string_view db, std::string_view table) override {
    return markerTableExists(
        [&](std::string_view sql, const std::vector<query::Value>& args) { return s_->Query(ctx, sql, args); }, db,
        table);
  }

 private:
  std::unique_ptr<driver::sqlserver::ScriptSession> s_;
};

// The driver name must match exactly, letter case included. Errors from Open are passed on bare
// because the caller adds which connection was being opened.
Result<std::unique_ptr<Session>> openSession(const std::string& driverName, const std::string& dsn) {
  if (driverName == "mysql") {
    auto s = driver::mysql::ScriptSession::Open(dsn);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Session>(new MySQLSession(std::move(*s)));
  }
  if (driverName == "sqlserver") {
    auto s = driver::sqlserver::ScriptSession::Open(dsn);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Session>(new SQLServerSession(std::move(*s)));
  }
  return Fail("unsupported driver {} (want \"mysql\" or \"sqlserver\")", quote(driverName));
}

// Pings until the database answers, once per tick, until the context's deadline.
Status waitForDatabase(Session& session, const Context& ctx) {
  // Ticks are counted from the start, not from the end of a ping: a ping that takes 0.3 s is
  // followed by a sleep of 0.7 s, and one that overruns its tick by no sleep at all.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto st = session.Ping(ctx);
    if (st) return {};
    next += kPingInterval;
    // The context must carry a deadline, since the optional is read without a test; runApplySQL
    // builds it with WithTimeout.
    auto deadline = *ctx.Deadline();
    // No further tick fits, so the rest of the time is slept out and the last ping's error is
    // returned. The caller thus reports what the database said, not just that time ran out.
    if (next >= deadline) {
      std::this_thread::sleep_until(deadline);
      return st;
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

Result<std::vector<std::string>> splitSQLBatches(std::string_view text) {
  std::vector<std::string> batches;
  std::string current;
  // Closes the batch gathered so far. The trimmed view points into current, so it is copied into
  // batches before current is cleared.
  auto finish = [&] {
    std::string_view t = trim(current);
    if (!t.empty()) batches.emplace_back(t);
    current.clear();
  };
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a further line feed the line is all that remains, and emptying text ends the loop; a
    // script therefore needs no final line end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // The carriage return goes before the length is checked, so CRLF and LF scripts meet the same
    // limit: 65536 bytes pass, 65537 fail.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxSQLLine) return Fail("line {} is longer than {} bytes", lineNo, kMaxSQLLine);
    if (isSeparator(line)) {
      finish();
    } else {
      current.append(line);
      current.push_back('\n');
    }
  }
  // The last batch usually has no GO after it; without this call it would be lost.
  finish();
  return batches;
}

// For example, a]b becomes [a]]b], which SQL Server reads back as the name a]b.
std::string quoteSQLServerIdent(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    if (c == ']') out.push_back(']');
    out.push_back(c);
  }
  return out + "]";
}

Result<bool> markerTableExists(const MarkerQuery& query, std::string_view database, std::string_view table) {
  auto id = query("SELECT DB_ID(@p1)", {query::Value(std::string(database))});
  if (!id) return std::unexpected(id.error());
  // DB_ID yields NULL for a database it does not know, which arrives as monostate. Stopping here
  // matters because the next statement names the database and would fail if it did not exist.
  if (id->Rows.empty() || id->Rows[0].empty() || std::holds_alternative<std::monostate>(id->Rows[0][0])) return false;
  // An identifier cannot be passed as a parameter, so the database name is quoted into the text,
  // while the table name stays a parameter. There is no filter on the schema: a match in any
  // schema counts.
  std::string sql =
      "SELECT COUNT(1) FROM " + quoteSQLServerIdent(database) + ".INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = @p1";
  auto count = query(sql, {query::Value(std::string(table))});
  if (!count) return std::unexpected(count.error());
  if (count->Rows.empty() || count->Rows[0].empty()) return Fail("no count returned");
  // COUNT is expected as a 64-bit integer; another type is reported as an error and not taken for
  // "no table".
  const auto* n = std::get_if<int64_t>(&count->Rows[0][0]);
  if (n == nullptr) return Fail("count is not an integer");
  return *n > 0;
}

// Order matters: the database must answer before the marker query, and the marker is checked
// before the file is read, so a skipped run does not even need the file to exist.
void runApplySQL(const std::vector<std::string>& args) {
  FlagSet flags("apply-sql");
  auto* driverName = flags.String("driver", "", "database client driver: \"mysql\" or \"sqlserver\"");
  auto* dsn = flags.String("dsn", "", "database DSN");
  auto* file = flags.String("file", "", "SQL file to execute; SQL Server GO batch separators are supported");
  auto* skipDB = flags.String("skip-if-database", "", "skip execution if this database already contains skip-if-table");
  auto* skipTable = flags.String("skip-if-table", "", "skip execution if this table already exists");
  parseFlagsOrExit(flags, args);
  if (driverName->empty() || dsn->empty() || file->empty()) {
    flags.PrintUsage(std::cerr);
    std::exit(2);
  }

  auto session = openSession(*driverName, *dsn);
  if (!session) fatal(session.error().Wrap(fmt::format("opening {} connection", *driverName)));
  Context ctx = Context::WithTimeout(Context::Background(), kOverallDeadline);

  if (auto st = waitForDatabase(**session, ctx); !st)
    fatal(st.error().Wrap(fmt::format("connecting to {}", *driverName)));

  // Both flags are needed for the check; with one alone the script runs.
  if (!skipDB->empty() && !skipTable->empty()) {
    auto exists = (*session)->MarkerExists(ctx, *skipDB, *skipTable);
    if (!exists) fatal(exists.error().Wrap("checking init marker table"));
    if (*exists) {
      log::Info("sql file skipped; marker table already exists",
                {{"driver", *driverName}, {"database", *skipDB}, {"table", *skipTable}});
      return;
    }
  }

  auto text = ReadFile(*file);
  if (!text) fatal(text.error().Wrap(fmt::format("reading SQL file {}", quote(*file))));
  // The whole script is split before the first batch is sent, so a line that is too long stops the
  // run with no SQL executed.
  auto batches = splitSQLBatches(*text);
  if (!batches) fatal(batches.error().Wrap(fmt::format("reading SQL file {}", quote(*file))));

  // Batches run in script order and the first failure ends the run. No transaction is opened here,
  // so what earlier batches did is not undone. The message counts from 1: index 0 is reported as
  // batch 1.
  for (size_t i = 0; i < batches->size(); ++i) {
    if (auto st = (*session)->ExecBatch(ctx, (*batches)[i]); !st)
      fatal(st.error().Wrap(fmt::format("executing SQL batch {} from {}", i + 1, *file)));
  }
  log::Info("sql file applied", {{"driver", *driverName}, {"file", *file}});
}

}  // namespace velmo::cmd
