// Builders that turn tool arguments into validated plans.
//
// Every builder takes the connector's schema model and policy engine and returns a plan that the
// policy allows (every named column visible, values coerced to the column's logical type,
// operator and aggregate names from their closed sets, the limit clamped to the row cap), or the
// first problem as an error; on error no plan is returned. Checks run in a fixed order so that
// the same arguments always give the same error; where several map entries could fail, they are
// visited in ascending byte order of the column name.
//
// JSON arguments: key values and mutation values are maps from column name to the JSON value of
// the tool arguments (Arguments); a decoded JSON object converts with
// `obj.get<query::Arguments>()`.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "policy/engine.h"
#include "query/plan.h"
#include "schema/schema.h"

namespace velmo::query {

using Arguments = std::map<std::string, nlohmann::json>;

// Is the operator one of eq, neq, in, gt, gte, lt, lte, ilike, is_null, not_null?
bool IsSupportedOp(std::string_view op);
// Is the function one of count, sum, avg, min, max (exact spelling)?
bool IsSupportedAggregate(std::string_view function);

// Read plans.

// One row by primary key: eq filters on every key column in key order, limit 1. Keys that are
// not key columns are ignored; a relation without a primary key gives a plan without filters.
Result<QueryPlan> BuildGetByPK(const schema::SchemaModel& model, const policy::Engine& engine, std::string_view table,
                               const Arguments& keyValues);

Result<QueryPlan> BuildSearch(const schema::SchemaModel& model, const policy::Engine& engine, std::string_view table,
                              const std::vector<FilterInput>& filters, int64_t limit, int64_t offset,
                              const std::vector<OrderInput>& orderBy);

// An empty column is allowed only for count; ordering by "value" orders by the computed value.
Result<QueryPlan> BuildAggregate(const schema::SchemaModel& model, const policy::Engine& engine, std::string_view table,
                                 std::string_view function, std::string_view column,
                                 const std::vector<std::string>& groupBy, const std::vector<FilterInput>& filters,
                                 const std::vector<OrderInput>& orderBy, int64_t limit, int64_t offset);

// Checks a read plan and clamps its Limit in place: below 1 or above the relation's row cap it
// becomes the cap.
Status Validate(QueryPlan& plan, const schema::SchemaModel& model, const policy::Engine& engine);

// A call of the procedure with the arguments in paramOrder. Arguments keep their JSON kind
// (ValueFromJSON); a missing one is reported when the statement is built.
ProcedureCallPlan BuildProcedureCall(std::string_view procedure, const Arguments& args,
                                     std::vector<std::string> paramOrder);

// Mutation plans. A JSON null value stays null.

Result<MutationPlan> BuildCreate(const schema::SchemaModel& model, const policy::Engine& engine, std::string_view table,
                                 const Arguments& values);

Result<MutationPlan> BuildUpdateByPK(const schema::SchemaModel& model, const policy::Engine& engine,
                                     std::string_view table, const Arguments& keyValues, const Arguments& values);

Result<MutationPlan> BuildSoftDeleteByPK(const schema::SchemaModel& model, const policy::Engine& engine,
                                         std::string_view table, const Arguments& keyValues);

Status ValidateMutation(const MutationPlan& plan, const schema::SchemaModel& model, const policy::Engine& engine);

// The eq filters of a mutation, one per primary-key column in key order. Key columns need not be
// visible: a masked key column still identifies the row.
Result<std::vector<Filter>> pkFilters(const schema::Table& table, const Arguments& keyValues);

}  // namespace velmo::query
