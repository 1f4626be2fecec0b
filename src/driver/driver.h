// The contract every database engine implements, its result types and the driver registry.
//
// One Driver instance serves all concurrent tool calls of its connector: every operation may run
// on several threads at once. Every operation honours the Context: its deadline and its
// cancellation end the database work on the server and return an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "query/plan.h"
#include "schema/schema.h"

namespace velmo::driver {

// Exact decimal digits as the database printed them ("12.50").
struct Decimal {
  std::string Digits;
  bool operator==(const Decimal&) const = default;
};
// A JSON document as text, written into results as the JSON it holds.
struct JsonText {
  std::string Text;
  bool operator==(const JsonText&) const = default;
};
// Raw bytes, written into results as Base64.
struct Bytes {
  std::string Data;
  bool operator==(const Bytes&) const = default;
};

// One decoded value of a result row.
using Cell = std::variant<std::monostate, bool, int64_t, double, Decimal, std::string, Time, JsonText, Bytes>;

// Rows are stored as cells aligned with Columns. When two result columns share a name, the
// later column's value is the row's value for that name (see RowKeys).
struct ResultSet {
  std::vector<std::string> Columns;
  std::vector<std::vector<Cell>> Rows;
};

struct MutationResult {
  std::vector<std::string> Columns;
  std::vector<std::vector<Cell>> Rows;
  int64_t AffectedRows = 0;
};

// The distinct column names of a result in ascending byte order, each with the index of the
// column that supplies its value (the last column of that name).
std::vector<std::pair<std::string, size_t>> RowKeys(const std::vector<std::string>& columns);

// Marks e as a failure to reach the database (ErrorKind::kUnavailable): a connection that could
// not be opened, was dropped, or a pool that has closed. Such texts may carry the host, port, user
// or DSN, so tool callers get a short text instead. The context's own errors (deadline, cancel)
// keep their kind.
Error Unavailable(const Error& e);

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a read plan. It fetches up to query::FetchLimit(plan) rows, one past the plan's limit:
  // a row beyond plan.Limit tells the caller that more rows exist, and the caller drops it.
  virtual Result<ResultSet> Execute(const Context& ctx, const query::QueryPlan& plan) = 0;
};

class Mutator {
 public:
  virtual ~Mutator() = default;
  virtual Result<MutationResult> Mutate(const Context& ctx, const query::MutationPlan& plan) = 0;
};

class ProcedureCaller {
 public:
  virtual ~ProcedureCaller() = default;
  virtual Result<ResultSet> CallProcedure(const Context& ctx, const query::ProcedureCallPlan& plan) = 0;
};

class Driver : public Executor, public Mutator, public ProcedureCaller {
 public:
  // Releases the connection pool; the driver is not used afterwards. Idempotent.
  virtual void Close() = 0;
  virtual Result<schema::SchemaModel> Introspect(const Context& ctx) = 0;
  // The registered name: "postgres", "mysql", "sqlserver".
  virtual std::string_view Name() const = 0;
  // Connections of the pool lent out for work at this moment.
  virtual size_t ConnectionsInUse() const = 0;
};

// Builds a connected driver (pool opened and pinged once) or fails having released everything.
// The first connection stops waiting when ctx ends.
using Factory = std::function<Result<std::unique_ptr<Driver>>(const config::Database&, const Context&)>;

// Maps driver names to factories. Filled at start-up, read-only afterwards.
class Registry {
 public:
  // A later registration under the same name replaces the earlier one.
  void Register(std::string name, Factory factory);
  // "no driver registered for %q" when the name is unknown; else the factory's result.
  Result<std::unique_ptr<Driver>> New(const config::Database& database,
                                      const Context& ctx = Context::Background()) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Factory> factories_;  // guarded by mu_
};

// The process-wide registry that commands use.
Registry& DefaultRegistry();
inline void Register(std::string name, Factory f) { DefaultRegistry().Register(std::move(name), std::move(f)); }
inline Result<std::unique_ptr<Driver>> New(const config::Database& db, const Context& ctx = Context::Background()) {
  return DefaultRegistry().New(db, ctx);
}

}  // namespace velmo::driver
