// Statement builders of the postgres driver: plans in, SQL text and bound arguments out.
//
// Pure functions with no database access. Every identifier is quoted with quoteIdent; every
// value travels in the argument list and is referenced as $1, $2, ... in the order the clauses
// are written, never inside the text. Errors carry no driver prefix and are raised before any
// database work.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "query/plan.h"

namespace velmo::driver::postgres {

// One statement: the SQL text and the values for its placeholders, in placeholder order.
struct Statement {
  std::string SQL;
  std::vector<query::Value> Args;
  bool operator==(const Statement&) const = default;
};

// Drops NUL characters, doubles every double quote and wraps the name in double quotes. A name
// holding a full stop stays one identifier.
std::string quoteIdent(std::string_view name);

// The keys of a map in ascending byte order.
template <typename V>
std::vector<std::string> sortedMapKeys(const std::map<std::string, V>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);  // std::map iterates in byte order already
  return keys;
}

// One filter as a condition; its value (if any) is appended to args and referenced as
// $<args.size()>. Unknown operators fail with "unsupported operator %q".
Result<std::string> buildFilterClause(const query::Filter& filter, std::vector<query::Value>& args);

// "WHERE c1 AND c2 ..." numbering on from args.size(); empty text for no filters.
Result<std::string> buildWhere(const std::vector<query::Filter>& filters, std::vector<query::Value>& args);

// " ORDER BY ..." (leading blank) or empty; the term `value` stays bare to name the aggregate.
std::string buildOrderBy(const std::vector<query::Order>& order);

// " RETURNING ..." (leading blank) or empty.
std::string buildReturning(const std::vector<std::string>& columns);

Result<Statement> buildSelectSQL(const query::QueryPlan& plan);
Result<Statement> buildAggregateSQL(const query::QueryPlan& plan);

// Dispatches on plan.Op to the insert, update or soft-delete builder.
Result<Statement> buildMutationSQL(const query::MutationPlan& plan);
Result<Statement> buildInsertSQL(const query::MutationPlan& plan);
Result<Statement> buildUpdateSQL(const query::MutationPlan& plan);
Result<Statement> buildSoftDeleteSQL(const query::MutationPlan& plan);

// "CALL name($1, ...)" with the parameters in plan.ParamOrder. JSON arguments become values:
// numbers, strings, booleans and null as such, objects and arrays as their JSON text. A
// procedure with OUT parameters needs an argument for each of them too: with outParams the call
// names every argument, "CALL name("a" => $1, "b" => NULL)", NULL standing for each OUT one.
Result<Statement> buildProcedureCallSQL(const query::ProcedureCallPlan& plan,
                                        const std::vector<std::string>& outParams = {});

}  // namespace velmo::driver::postgres
