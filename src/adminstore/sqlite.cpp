// The SQLite admin store database: one connection, serialised by a mutex.

#include <mutex>

#include "adminstore/db_impl.h"
#include "base/files.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace velmo::adminstore {
namespace {

// A server and an administration command sharing the file wait this long for each other's
// write locks instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// SQLite has no boolean storage type, so true is bound as 1 and false as 0, forms that storedBool
// accepts when the column is read back as text. A Param holding none of the three types becomes
// nullptr.
sqlitedb::Param toSQLite(const Param& p) {
  if (auto* b = std::get_if<bool>(&p)) return int64_t{*b ? 1 : 0};
  if (auto* i = std::get_if<int64_t>(&p)) return *i;
  if (auto* s = std::get_if<std::string>(&p)) return *s;
  return nullptr;
}

// SQLite numbers placeholders from 1, so params[0] is bound at index 1. The first bind that fails
// ends the loop.
Status bindAll(sqlitedb::Statement& stmt, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i)
    if (auto st = stmt.Bind(static_cast<int>(i + 1), toSQLite(params[i])); !st) return st;
  return {};
}

// Each method holds mu_ for its whole length, so a Query reads all its rows before another
// thread's statement can start. A null db_ means closed, and later calls then get closedError().
class SQLiteDB : public DB {
 public:
  explicit SQLiteDB(std::unique_ptr<sqlitedb::Database> db) : db_(std::move(db)) {}

  Result<int64_t> Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params) override {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(closedError());
    std::vector<sqlitedb::Param> values;
    for (const auto& p : params) values.push_back(toSQLite(p));
    return db_->Run(sql, values, ctx);
  }

  Result<std::vector<Row>> Query(const Context& ctx, const std::string& sql,
                                 const std::vector<Param>& params) override {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(closedError());
    // Declared after the lock, so the statement is destroyed while mu_ is still held.
    auto stmt = db_->Prepare(sql, ctx);
    if (!stmt) return Fail(stmt.error());
    if (auto st = bindAll(*stmt, params); !st) return Fail(st.error());
    std::vector<Row> rows;
    while (true) {
      // Step gives an error, true for a row or false at the end. An error part way through
      // discards the rows already collected.
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      Row row(static_cast<size_t>(stmt->ColumnCount()));
      for (int i = 0; i < stmt->ColumnCount(); ++i)
        if (!stmt->ColumnIsNull(i)) row[static_cast<size_t>(i)] = stmt->ColumnText(i);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // Waits for a running statement through the lock; a second Close resets a null pointer and
    // does nothing.
    db_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<sqlitedb::Database> db_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<DB>> openSQLite(const std::string& path) {
  if (path.empty()) return Fail("store.path is required when store.driver is sqlite");
  auto slash = path.find_last_of('/');
  // "velmo.db" gives ".", "/velmo.db" gives "/" and "data/velmo.db" gives "data". Without the
  // middle case a file in the root would give an empty directory name.
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : path.substr(0, slash);
  if (dir != ".") {
    if (auto st = MakePrivateDirs(dir); !st)
      return Fail(st.error().Wrap(fmt::format("creating admin store directory {}", quote(dir))));
  }
  sqlitedb::WarnIfNotPrivate(path, "admin store");
  // The directory has to exist by now, because SQLite creates a missing file but not a missing
  // directory.
  auto db = sqlitedb::Database::Open(path, kBusyTimeoutMs);
  if (!db) return Fail(db.error().Wrap(fmt::format("opening admin store {}", quote(path))));
  // SQLite keeps this setting per connection, so it has to be set on every open and is not
  // remembered in the file.
  if (auto st = (*db)->Exec("PRAGMA foreign_keys = ON"); !st)
    return Fail(st.error().Wrap("enabling admin store foreign keys"));
  if (auto st = (*db)->Exec(schemaScript(kSQLite)); !st)
    return Fail(st.error().Wrap("initializing admin store schema"));
  // Only a store without the column is written to, so a read-only store that has it opens.
  for (const auto& c : kAddedColumns) {
    // Stays false when the probe itself fails, so the ALTER is then tried anyway. Its "duplicate
    // column name" error counts as success, which also covers another process adding the column
    // between the probe and the ALTER.
    bool has = false;
    if (auto q = (*db)->Prepare(
            fmt::format("SELECT count(*) FROM pragma_table_info('{}') WHERE name = '{}'", c.Table, c.Column),
            Context::Background())) {
      if (auto row = q->Step(); row && *row) has = q->ColumnInt(0) > 0;
    }
    if (has) continue;
    if (auto st = (*db)->Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.Table, c.Column, c.Type));
        !st && st.error().message().find("duplicate column name") == std::string::npos)
      return Fail(st.error().Wrap(fmt::format("adding {} to the admin store's {}", c.Column, c.Table)));
  }
  return std::unique_ptr<DB>(std::make_unique<SQLiteDB>(std::move(*db)));
}

}  // namespace velmo::adminstore
