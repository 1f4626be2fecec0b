/*
 * Wraps an SQLite connection, its prepared statements and its transactions in owning objects and
 * turns SQLite result codes into errors. Prepare hands out a Statement that shares the connection
 * handle and keeps the context, which Step watches through the connection's one progress handler.
 * Error text, change count and progress handler belong to the connection, so calls on it and on
 * its statements must not overlap.
 */
#include "sqlitedb/sqlitedb.h"

#include <sqlite3.h>

#include <mutex>

#include "base/files.h"

namespace velmo::sqlitedb {
namespace {

Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Interrupts long-running work once the statement's context has ended.
int progressHandler(void* arg) {
  // A nonzero result makes sqlite3_step fail with SQLITE_INTERRUPT, which Step turns into the
  // context's error.
  auto* ctx = static_cast<const Context*>(arg);
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

bool isFileName(const std::string& path) { return !path.empty() && path != ":memory:" && !path.starts_with("file:"); }

}  // namespace

void WarnIfNotPrivate(const std::string& path, std::string_view what) {
  if (!isFileName(path)) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) velmo::WarnIfNotPrivate(path + suffix, what);
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, int busyTimeoutMs) {
  // Memory statistics cost a process-wide lock on every allocation, which the concurrent
  // writers of the audit store would take many times per tool call; nothing reads them.
  static std::once_flag configured;
  // SQLite accepts this setting only before it is initialised, which the first open does, so it
  // has to come ahead of sqlite3_open_v2.
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // SQLite would create the file with the umask's mode, and its journal files after it.
  if (isFileName(path))
    if (auto st = CreatePrivateFile(path); !st) return Fail(st.error());
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed; it is
    // null when SQLite could not allocate one. The text is copied before the close frees it.
    Error e(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Fail(e);
  }
  if (busyTimeoutMs > 0) sqlite3_busy_timeout(db, busyTimeoutMs);
  return std::unique_ptr<Database>(new Database(db));
}

// sqlite3_close refuses while a statement is not yet finalized, and the connection then stays
// open, so statements must be destroyed before their Database.
Database::~Database() { sqlite3_close(db_); }

Status Database::Exec(std::string_view sql) {
  char* msg = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return Fail(e);
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql, const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return Fail(sqliteError(db_));
  return Statement(db_, stmt, ctx);
}

Result<int64_t> Database::Run(std::string_view sql, const std::vector<Param>& params, const Context& ctx) {
  auto stmt = Prepare(sql, ctx);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Run(params); !st) return Fail(st.error());
  // The count belongs to the connection's last finished INSERT, UPDATE or DELETE, so it is read
  // before anything else runs there.
  return sqlite3_changes64(db_);
}

int64_t Database::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), ctx_(std::move(o.ctx_)) {
  // Finalizing null does nothing, so the moved-from destructor leaves the statement to its new
  // owner.
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    ctx_ = std::move(o.ctx_);
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::Bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value need not live until the step. The
    // explicit length keeps embedded NUL bytes.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return Fail(sqliteError(db_));
  return {};
}

Status Statement::BindAll(const std::vector<Param>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto st = Bind(static_cast<int>(i + 1), values[i]); !st) return st;
  }
  return {};
}

Result<bool> Statement::Step() {
  // Set for each step because moving a Statement changes the address of ctx_, and removed right
  // after so that the connection does not call back into a statement that has gone. SQLite checks
  // about every 1000 virtual machine instructions.
  sqlite3_progress_handler(db_, 1000, progressHandler, &ctx_);
  int rc = sqlite3_step(stmt_);
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && ctx_.Done()) {
    sqlite3_reset(stmt_);
    return Fail(ctx_.Err());
  }
  Error e = sqliteError(db_);
  sqlite3_reset(stmt_);
  return Fail(e);
}

Status Statement::Reset() {
  sqlite3_reset(stmt_);
  // Bindings survive sqlite3_reset; clearing them makes a parameter left out of the next run NULL
  // instead of its earlier value.
  sqlite3_clear_bindings(stmt_);
  return {};
}

Status Statement::Run(const std::vector<Param>& params) {
  (void)Reset();
  if (auto st = BindAll(params); !st) return st;
  while (true) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return {};
  }
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
int64_t Statement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
bool Statement::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::string Statement::ColumnText(int i) const {
  // Text before length: sqlite3_column_text may convert the value, and sqlite3_column_bytes then
  // gives the size of the converted form.
  const auto* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<Transaction> Transaction::Begin(Database& db) {
  if (auto st = db.Exec("BEGIN"); !st) return Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  Database* db = db_;
  // Cleared first so that the destructor does not roll back a second time. A failed COMMIT, for
  // instance on a busy database, can leave the transaction open, hence the rollback below. Commit
  // may be called once at most, since afterwards there is no connection to use.
  db_ = nullptr;
  if (auto st = db->Exec("COMMIT"); !st) {
    (void)db->Exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace velmo::sqlitedb
