// The admin store's view of a database: statements with `?` placeholders rewritten per
// dialect, parameters bound as values, rows read back as text. Implemented over one SQLite
// connection and over a small libpq pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adminstore/adminstore.h"
#include "base/context.h"
#include "base/error.h"

namespace velmo::adminstore {

inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kPostgres = "postgres";

// A statement parameter. Booleans reach the engine as booleans (SQLite stores 1 and 0).
using Param = std::variant<std::nullptr_t, int64_t, bool, std::string>;

// One result row in text form; a NULL column is nothing. Booleans read "1"/"0" from SQLite
// and "t"/"f" from PostgreSQL.
using Row = std::vector<std::optional<std::string>>;

// Thread-safety: every member may be called from several threads at once.
class DB {
 public:
  virtual ~DB() = default;
  // Runs one statement; returns how many rows it changed.
  virtual Result<int64_t> Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params) = 0;
  // Runs one query and reads all its rows.
  virtual Result<std::vector<Row>> Query(const Context& ctx, const std::string& sql,
                                         const std::vector<Param>& params) = 0;
  // Releases the connections; later calls fail with "admin store is closed".
  virtual void Close() = 0;
};

// For "postgres" every `?` becomes $1, $2, ... from left to right; other dialects keep the text.
// Quoting is not looked at, so statements hold no literal question marks.
std::string rebind(std::string_view dialect, std::string_view query);

// The eight CREATE TABLE IF NOT EXISTS statements. The engines differ only in booleans:
// INTEGER with 0/1 defaults for SQLite, BOOLEAN with FALSE/TRUE for PostgreSQL.
std::string schemaScript(std::string_view dialect);
// Columns that stores created before them gain with ALTER TABLE ... ADD COLUMN, run only when the
// table lacks the column (PostgreSQL: in the schema script; SQLite: when the store is opened).
struct AddedColumn {
  std::string_view Table;
  std::string_view Column;
  std::string_view Type;
};
inline constexpr AddedColumn kAddedColumns[] = {
    {"connector_policies", "policy_json", "TEXT"},
    {"roles", "reports", "TEXT NOT NULL DEFAULT 'own'"},
};

// Opens an SQLite store file (its directory created first), turns foreign keys on and creates
// the schema. Errors carry the store's open messages.
Result<std::unique_ptr<DB>> openSQLite(const std::string& path);

// Opens a pool (at most 10 connections, 5 idle) on dsn, pings it and creates the schema.
Result<std::unique_ptr<DB>> openPostgres(const std::string& dsn);

// The store over an open database of the given dialect.
std::unique_ptr<Store> newSQLStore(std::unique_ptr<DB> db, std::string_view dialect);

// "admin store is closed"
Error closedError();

}  // namespace velmo::adminstore
