// The statement builder every driver writes its SQL with: plans in, SQL text and bound
// arguments out, spelled in the engine's dialect (driver/dialect.h).
//
// Pure functions with no database access. Every identifier is quoted with quoteIdent; every
// value travels in Statement::Args, in the order its placeholder is written, never inside the
// text. Errors carry no driver prefix and are raised before any database work.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "driver/dialect.h"
#include "query/plan.h"

namespace velmo::driver {

// One statement: the SQL text and the values for its placeholders, in placeholder order.
struct Statement {
  std::string SQL;
  std::vector<query::Value> Args;
  bool operator==(const Statement&) const = default;
};

// The name as one quoted identifier: a name holding a full stop stays one identifier.
std::string quoteIdent(const Dialect& dialect, std::string_view name);

// The keys of a map in ascending byte order.
template <typename V>
std::vector<std::string> sortedMapKeys(const std::map<std::string, V>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // std::map iterates in byte order already
  return keys;
}

// One filter as a condition; its values (if any) are appended to args. Errors: "unsupported
// operator %q", and for an expanded "in" list "in filter for %q requires a non-empty array".
Result<std::string> buildFilterClause(const Dialect& dialect, const query::Filter& filter,
                                      std::vector<query::Value>& args);

// "WHERE c1 AND c2 ..." numbering on from args.size(); empty text for no filters.
Result<std::string> buildWhere(const Dialect& dialect, const std::vector<query::Filter>& filters,
                               std::vector<query::Value>& args);

// " ORDER BY ..." (leading blank); the term `value` stays bare to name the aggregate. Without
// terms: empty text, or " ORDER BY (SELECT NULL)" where paging needs an ORDER BY.
std::string buildOrderBy(const Dialect& dialect, const std::vector<query::Order>& order);

// " RETURNING ..." (leading blank); empty for no columns or a dialect without the clause.
std::string buildReturning(const Dialect& dialect, const std::vector<std::string>& columns);

// SELECT of the plan's columns with WHERE, ORDER BY and one page of query::FetchLimit rows.
// Error: "query plan for %q has no columns".
Result<Statement> buildSelectSQL(const Dialect& dialect, const query::QueryPlan& plan);

// SELECT of the group-by columns and the aggregate "AS value", then WHERE, GROUP BY, ORDER BY
// and the page. Error: "unsupported aggregate function %q".
Result<Statement> buildAggregateSQL(const Dialect& dialect, const query::QueryPlan& plan);

// Dispatches on plan.Op to the insert, update or soft-delete builder ("unsupported mutation op
// %q" otherwise). Value columns go in ascending byte order; the guards refuse statements that
// would write nothing or every row.
Result<Statement> buildMutationSQL(const Dialect& dialect, const query::MutationPlan& plan);
Result<Statement> buildInsertSQL(const Dialect& dialect, const query::MutationPlan& plan);
Result<Statement> buildUpdateSQL(const Dialect& dialect, const query::MutationPlan& plan);
Result<Statement> buildSoftDeleteSQL(const Dialect& dialect, const query::MutationPlan& plan);

// The call of plan.Name with the parameters in plan.ParamOrder. Error: "procedure %q missing
// required parameter %q". outParams (CallStyle::kCall only) names the OUT parameters of a
// procedure that has some: each takes NULL, and every argument of the call is then named.
Result<Statement> buildProcedureCallSQL(const Dialect& dialect, const query::ProcedureCallPlan& plan,
                                        const std::vector<std::string>& outParams = {});

}  // namespace velmo::driver
