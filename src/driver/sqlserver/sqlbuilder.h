// SQL text for plans, SQL Server dialect: bracket-quoted identifiers and named parameters
// @p1, @p2, ... numbered in the order their values are added. Pure functions, no database
// access; values never enter the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "query/plan.h"

namespace velmo::driver::sqlserver {

// A statement and its arguments; Args[k] is bound to the parameter named "p<k+1>".
struct Statement {
  std::string SQL;
  std::vector<query::Value> Args;
};

// Wraps the name in square brackets, doubling every closing bracket inside it.
std::string quoteIdent(std::string_view name);

// Appends value to args and returns its placeholder ("@p3" for the third value).
std::string addParam(std::vector<query::Value>& args, const query::Value& value);

// "WHERE [a] = @p1 AND [b] IN (@p2, @p3)"; empty text for no filters. Errors: "in filter for
// %q requires a non-empty array", "unsupported operator %q".
Result<std::string> buildWhere(const std::vector<query::Filter>& filters, std::vector<query::Value>& args);

// " ORDER BY [a] ASC, value DESC"; " ORDER BY (SELECT NULL)" without terms, since the paging
// clause needs an ORDER BY.
std::string buildOrderBy(const std::vector<query::Order>& orderBy);

// " OFFSET @pN ROWS FETCH NEXT @pM ROWS ONLY": offset added first, then the fetch limit
// (query::FetchLimit); always written.
std::string pagination(const query::QueryPlan& plan, std::vector<query::Value>& args);

Result<Statement> buildSelectSQL(const query::QueryPlan& plan);

// Group-by columns and the aggregate "AS value", then WHERE, GROUP BY, ORDER BY and paging.
// Error: "unsupported aggregate function %q".
Result<Statement> buildAggregateSQL(const query::QueryPlan& plan);

// INSERT, UPDATE by key, or soft-delete UPDATE stamping SYSDATETIME(); value columns in
// ascending byte order. Error: "unsupported mutation op %q" and the guards against statements
// that would write nothing or every row.
Result<Statement> buildMutationSQL(const query::MutationPlan& plan);

// "EXEC [p] @a = @p1, @b = @p2" in the plan's parameter order. Error: "procedure %q missing
// required parameter %q".
Result<Statement> buildProcedureCallSQL(const query::ProcedureCallPlan& plan);

// A procedure argument as decoded from JSON, as a value to bind: null, boolean, integer
// (unsigned beyond 64-bit signed range as decimal text), float, text; arrays and objects as
// their JSON text.
query::Value jsonToValue(const nlohmann::json& v);

}  // namespace velmo::driver::sqlserver
