// A thin RAII layer over SQLite for the program's own stores (audit store, admin store,
// telemetry outbox).
//
// Database owns one connection. It is not internally synchronised: each store serialises its
// users with its own mutex (one connection per store). Errors carry SQLite's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::sqlitedb {

// Logs a WARN for each of the database file at path and its journal files (-wal, -shm,
// -journal) that group or others may access, naming what the database holds; the modes are
// left as they are. For the start of a store, once per store.
void WarnIfNotPrivate(const std::string& path, std::string_view what);

// A value bound to a statement parameter.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file at path. A database file created here has mode 0600
  // whatever the umask, and so have the journal files SQLite creates beside it (they take the
  // database file's mode); ":memory:" and "file:" names are handed to SQLite as they are.
  // busyTimeoutMs > 0 makes a locked database wait that long instead of failing at once.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, int busyTimeoutMs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  // Prepares one statement. Work on it stops with an error when ctx ends.
  Result<Statement> Prepare(std::string_view sql, const Context& ctx);
  // Convenience: prepare, bind params, step to completion; returns the changed-row count.
  Result<int64_t> Run(std::string_view sql, const std::vector<Param>& params, const Context& ctx);

  int64_t LastInsertRowID() const;
  sqlite3* handle() { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A prepared statement. Bind parameters (1-based), then Step until it returns false.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Status Bind(int index, const Param& value);
  Status BindAll(const std::vector<Param>& values);
  // True when a row is available, false when done. Honours the context given to Prepare.
  Result<bool> Step();
  Status Reset();
  // Resets, binds params and steps to completion (rows are skipped); the statement can be run
  // again with other values.
  Status Run(const std::vector<Param>& params);

  int ColumnCount() const;
  int64_t ColumnInt(int i) const;
  double ColumnDouble(int i) const;
  std::string ColumnText(int i) const;
  bool ColumnIsNull(int i) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, Context ctx) : db_(db), stmt_(stmt), ctx_(std::move(ctx)) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Context ctx_;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace velmo::sqlitedb
