// Execute, Mutate and CallProcedure: build the statement, borrow a connection, run, read rows.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"
#include "driver/postgres/conn_impl.h"
#include "driver/postgres/dialect.h"
#include "driver/postgres/postgres_impl.h"
#include "driver/postgres/values.h"
#include "driver/sql_builder.h"
#include "driver/transaction.h"

namespace velmo::driver::postgres {
namespace {

// How long a rollback may take once the caller's own time is up.
constexpr auto kRollbackGrace = std::chrono::seconds(5);

// Reads the result's column names and rows, each value decoded by its column type.
Status readRows(const PGresult* r, std::vector<std::string>& columns, std::vector<std::vector<Cell>>& rows) {
  int nCols = PQnfields(r);
  int nRows = PQntuples(r);
  columns.clear();
  for (int c = 0; c < nCols; ++c) columns.emplace_back(PQfname(r, c));
  rows.clear();
  rows.reserve(nRows);
  for (int i = 0; i < nRows; ++i) {
    std::vector<Cell> row;
    row.reserve(nCols);
    for (int c = 0; c < nCols; ++c) {
      if (PQgetisnull(r, i, c)) {
        row.emplace_back();
        continue;
      }
      auto cell = normalizeValue(PQftype(r, c), std::string_view(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
      if (!cell) return Fail(cell.error().Wrap(fmt::format("column {}", quote(columns[c]))));
      row.push_back(std::move(*cell));
    }
    rows.push_back(std::move(row));
  }
  return {};
}

// The number at the end of a command tag: "INSERT 0 1" -> 1, "UPDATE 3" -> 3, none -> 0.
int64_t tagCount(std::string_view tag) {
  size_t start = tag.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(tag[start - 1]))) --start;
  int64_t n = 0;
  std::from_chars(tag.data() + start, tag.data() + tag.size(), n);
  return n;
}

// Rolls back whatever transaction the connection is still in when the mutation ends, on every
// way out; a connection that cannot roll back is closed by the pool instead of reused.
class RollbackGuard {
 public:
  explicit RollbackGuard(Conn& conn) : conn_(conn) {}
  ~RollbackGuard() {
    auto st = conn_.TxStatus();
    if (st != PQTRANS_INTRANS && st != PQTRANS_INERROR) return;
    [[maybe_unused]] auto r = conn_.ExecSimple(Context::WithTimeout(Context::Background(), kRollbackGrace), "ROLLBACK");
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  Conn& conn_;
};

// The arguments of every overload of a procedure of schema public that has OUT parameters, in
// declaration order, with their modes (i, o, b).
constexpr const char* kOutParamsSQL = R"(
SELECT p.oid::text, COALESCE(a.name, ''), a.mode::text
FROM pg_catalog.pg_proc p
JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
CROSS JOIN LATERAL unnest(p.proargnames, p.proargmodes) WITH ORDINALITY AS a(name, mode, position)
WHERE n.nspname = 'public' AND p.prokind = 'p' AND p.proname = $1
	AND 'o' = ANY(p.proargmodes::text[])
ORDER BY p.oid, a.position
)";

struct Overload {
  std::vector<std::string> in;   // IN and INOUT parameter names
  std::vector<std::string> out;  // OUT parameter names
};

// The OUT parameters of the overload that the call addresses: the first whose IN and INOUT
// names cover every argument of the plan. Empty when no overload has OUT parameters.
Result<std::vector<std::string>> outParameters(Conn& conn, const Context& ctx, const query::ProcedureCallPlan& plan) {
  auto res = conn.Exec(ctx, kOutParamsSQL, {query::Value(plan.Name)}, true);
  if (!res) return Fail(res.error());
  std::vector<std::pair<std::string, Overload>> overloads;
  for (int i = 0, n = PQntuples(res->get()); i < n; ++i) {
    std::string oid = PQgetvalue(res->get(), i, 0), name = PQgetvalue(res->get(), i, 1);
    std::string_view mode = PQgetvalue(res->get(), i, 2);
    if (overloads.empty() || overloads.back().first != oid) overloads.emplace_back(oid, Overload{});
    auto& o = overloads.back().second;
    (mode == "o" ? o.out : o.in).push_back(name);
  }
  for (const auto& [oid, o] : overloads) {
    bool covers = std::ranges::all_of(plan.ParamOrder,
                                      [&](const std::string& p) { return std::ranges::find(o.in, p) != o.in.end(); });
    if (!covers) continue;
    if (std::ranges::find(o.out, std::string()) != o.out.end())
      return Fail("procedure {} has an OUT parameter without a name", quote(plan.Name));
    return o.out;
  }
  return std::vector<std::string>{};
}

}  // namespace

Result<ResultSet> Postgres::Execute(const Context& ctx, const query::QueryPlan& plan) {
  auto st = plan.Agg ? buildAggregateSQL(kDialect, plan) : buildSelectSQL(kDialect, plan);
  if (!st) return Fail(st.error());
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error().Wrap("postgres: executing query"));
  auto res = (*lease)->Exec(ctx, st->SQL, st->Args, true);
  if (!res) return Fail(res.error().Wrap("postgres: executing query"));
  ResultSet out;
  if (auto read = readRows(res->get(), out.Columns, out.Rows); !read)
    return Fail(read.error().Wrap("postgres: reading row"));
  return out;
}

Result<MutationResult> Postgres::Mutate(const Context& ctx, const query::MutationPlan& plan) {
  auto st = buildMutationSQL(kDialect, plan);
  if (!st) return Fail(st.error());
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error().Wrap("postgres: starting mutation transaction"));
  Conn& conn = **lease;
  RollbackGuard rollback(conn);
  return RunMutationInTransaction({.Engine = "postgres",
                                   .Begin = [&] { return statusOf(conn.ExecSimple(ctx, "BEGIN")); },
                                   .Run = [&]() -> Result<MutationResult> {
                                     auto res = conn.Exec(ctx, st->SQL, st->Args, true);
                                     if (!res) return Fail(res.error().Wrap("postgres: executing mutation"));
                                     MutationResult out;
                                     if (auto read = readRows(res->get(), out.Columns, out.Rows); !read)
                                       return Fail(read.error().Wrap("postgres: reading mutation row"));
                                     out.AffectedRows = tagCount(PQcmdStatus(res->get()));
                                     return out;
                                   },
                                   .Commit = [&] { return statusOf(conn.ExecSimple(ctx, "COMMIT")); },
                                   .Rollback = [] {}},  // the guard rolls back on every way out
                                  plan.MaxAffectedRows);
}

Result<ResultSet> Postgres::CallProcedure(const Context& ctx, const query::ProcedureCallPlan& plan) {
  if (auto st = buildProcedureCallSQL(kDialect, plan); !st) return Fail(st.error());  // before any database work
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error().Wrap("postgres: calling procedure"));
  auto outs = outParameters(**lease, ctx, plan);
  if (!outs) return Fail(outs.error().Wrap("postgres: calling procedure"));
  auto st = buildProcedureCallSQL(kDialect, plan, *outs);
  if (!st) return Fail(st.error());
  auto res = (*lease)->Exec(ctx, st->SQL, st->Args, true);
  if (!res) return Fail(res.error().Wrap("postgres: calling procedure"));
  // A procedure with OUT or INOUT parameters answers with one row of their values.
  ResultSet out;
  if (PQresultStatus(res->get()) == PGRES_TUPLES_OK) {
    if (auto read = readRows(res->get(), out.Columns, out.Rows); !read)
      return Fail(read.error().Wrap("postgres: reading procedure row"));
  }
  return out;
}

}  // namespace velmo::driver::postgres
