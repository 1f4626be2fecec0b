// Pieces of `velmo apply-sql` that tests reach directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "driver/driver.h"
#include "query/plan.h"

namespace velmo::cmd {

// The longest script line accepted, in bytes, without its line end.
inline constexpr size_t kMaxSQLLine = 64 * 1024;

// Splits a script into batches at lines that hold only "GO" (any letter case, blanks around
// it). Line ends are LF or CRLF. Each batch is trimmed of surrounding white space; empty
// batches are dropped. A line longer than kMaxSQLLine fails with "line %d is longer than %d
// bytes" before anything is returned.
Result<std::vector<std::string>> splitSQLBatches(std::string_view text);

// Wraps the name in square brackets, doubling every closing bracket inside it.
std::string quoteSQLServerIdent(std::string_view name);

// Runs one statement with named parameters @p1, @p2, ... and returns its first result set.
using MarkerQuery =
    std::function<Result<driver::ResultSet>(std::string_view sql, const std::vector<query::Value>& args)>;

// Whether database holds a table named table: the database must exist (DB_ID) and its
// INFORMATION_SCHEMA.TABLES must list the name.
Result<bool> markerTableExists(const MarkerQuery& query, std::string_view database, std::string_view table);

}  // namespace velmo::cmd
