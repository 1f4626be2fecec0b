// SQL text for plans, MySQL dialect: backtick-quoted identifiers and one `?` placeholder per
// bound value. Pure functions, no database access. Values never enter the text; they are
// collected in Statement::Args in placeholder order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "query/plan.h"

namespace velmo::driver::mysql {

struct Statement {
  std::string SQL;
  std::vector<query::Value> Args;
};

// Wraps the name in backticks, doubling every backtick inside it. Nothing else changes.
std::string quoteIdent(std::string_view name);

// "WHERE a = ? AND b IN (?, ?)" for the filters, appending their values to args; empty text
// for no filters. Errors: "in filter for %q requires a non-empty array", "unsupported
// operator %q".
Result<std::string> buildWhere(const std::vector<query::Filter>& filters, std::vector<query::Value>& args);

// " ORDER BY `a` ASC, value DESC"; empty text for no terms. A term on `value` stays bare.
std::string buildOrderBy(const std::vector<query::Order>& orderBy);

// SELECT of the plan's columns with WHERE, ORDER BY, LIMIT ? (query::FetchLimit) and OFFSET ?
// (offset > 0 only).
Result<Statement> buildSelectSQL(const query::QueryPlan& plan);

// SELECT of the group-by columns and the aggregate "AS value", then WHERE, GROUP BY, ORDER BY,
// LIMIT and OFFSET. Error: "unsupported aggregate function %q".
Result<Statement> buildAggregateSQL(const query::QueryPlan& plan);

// INSERT, UPDATE by key, or soft-delete UPDATE stamping CURRENT_TIMESTAMP; value columns in
// ascending byte order. Error: "unsupported mutation op %q" and the guards against statements
// that would write nothing or every row.
Result<Statement> buildMutationSQL(const query::MutationPlan& plan);

// "CALL `p`(?, ?)" with the parameters in the plan's order. Error: "procedure %q missing
// required parameter %q".
Result<Statement> buildProcedureCallSQL(const query::ProcedureCallPlan& plan);

// A procedure argument as decoded from JSON, as a value to bind: null, boolean, integer
// (unsigned beyond 64-bit signed range as decimal text), float, text; arrays and objects as
// their JSON text.
query::Value jsonToValue(const nlohmann::json& v);

}  // namespace velmo::driver::mysql
