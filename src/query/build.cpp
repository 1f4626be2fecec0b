// Builders of read plans (get by primary key, search, aggregate) and of procedure calls.
#include "query/build.h"

#include "base/strings.h"
#include "query/coerce.h"
#include "query/visibility.h"

namespace velmo::query {
namespace {

using detail::CheckVisible;
using detail::Wording;

// A success never holds a null pointer, because a miss becomes the error here. Callers can
// therefore write **table: the first star unwraps the Result, the second follows the pointer to
// the model's table.
Result<const schema::Table*> findTable(const schema::SchemaModel& model, std::string_view name) {
  const schema::Table* t = model.FindTable(name);
  if (t == nullptr) return Fail("table {} does not exist", quote(name));
  return t;
}

// The filter's value coerced for its operator: "in" takes a non-empty array coerced element by
// element, is_null and not_null take nothing, every other operator (known or not) one value.
Result<std::optional<Value>> filterValue(const schema::Column& column, const FilterInput& f) {
  // The JSON given with these two operators is not looked at, so even an object passes; the empty
  // optional marks a filter without an operand.
  if (f.Op == op::kIsNull || f.Op == op::kNotNull) return std::optional<Value>();
  Result<Value> v;
  if (f.Op == op::kIn) {
    // CoerceList leaves this check to its caller; without it an empty array would come back as a
    // successful empty list.
    if (!f.Value.is_array() || f.Value.empty()) return Fail("op \"in\" requires a non-empty array value");
    v = CoerceList(column.Type, f.Value);
  } else {
    // An unknown operator lands here too, so a bad value is reported before Validate can reject
    // the operator: "like" with "x" on an integer column fails with "expected a number".
    v = CoerceValue(column.Type, f.Value);
  }
  if (!v) return Fail(v.error());
  return std::optional<Value>(std::move(*v));
}

// Works in input order and stops at the first filter that fails, so a later fault stays hidden
// until the earlier one is gone.
Result<std::vector<Filter>> buildFilters(const schema::Table& table, const policy::Engine& engine,
                                         const std::vector<FilterInput>& inputs) {
  std::vector<Filter> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    // Must run before the FindColumn result is dereferenced below: a name the table lacks is
    // refused here.
    if (auto st = CheckVisible(table, engine, in.Column, Wording::kBuilder); !st) return Fail(st.error());
    auto v = filterValue(*table.FindColumn(in.Column), in);
    if (!v) return Fail(v.error().Wrap(fmt::format("filter on {}", quote(in.Column))));
    out.push_back(Filter{in.Column, in.Op, std::move(*v)});
  }
  return out;
}

// Order terms in input order; `value` names the computed column of an aggregate.
Status appendOrder(QueryPlan& plan, const schema::Table& table, const policy::Engine& engine,
                   const std::vector<OrderInput>& orderBy, bool aggregate) {
  for (const auto& o : orderBy) {
    // In an aggregate "value" need not be a column of the table, so it skips the check; in a plain
    // search it is checked like other names.
    if (!(aggregate && o.Column == "value"))
      if (auto st = CheckVisible(table, engine, o.Column, Wording::kBuilder); !st) return st;
    plan.OrderBy.push_back(Order{o.Column, o.Desc});
  }
  return {};
}

// Last step of the read builders. Validate changes Limit in place, so the plan is taken by value
// and that same object is returned with the clamped limit; builders can pass the caller's limit
// through as it came.
Result<QueryPlan> validated(QueryPlan plan, const schema::SchemaModel& model, const policy::Engine& engine) {
  if (auto st = Validate(plan, model, engine); !st) return Fail(st.error());
  return plan;
}

}  // namespace

// Walks the table's key columns, not the caller's map, which fixes the filter order. With the key
// (a, b), {"b": "x", "a": 7.9} gives a eq 7, then b eq "x".
Result<QueryPlan> BuildGetByPK(const schema::SchemaModel& model, const policy::Engine& engine,
                               std::string_view tableName, const Arguments& keyValues) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  QueryPlan plan{.Table = t.Name, .Columns = detail::VisibleColumnNames(t, engine), .Limit = 1};
  for (const auto& key : t.PrimaryKey) {
    auto it = keyValues.find(key);
    // Absence is tested first, so a key column that is both missing and masked is reported as
    // missing.
    if (it == keyValues.end()) return Fail("missing required primary key column {}", quote(key));
    if (auto st = CheckVisible(t, engine, key, Wording::kBuilder); !st) return Fail(st.error());
    auto v = CoerceValue(t.FindColumn(key)->Type, it->second);
    if (!v) return Fail(v.error().Wrap(fmt::format("primary key column {}", quote(key))));
    plan.Filters.push_back(Filter{key, op::kEq, std::move(*v)});
  }
  return validated(std::move(plan), model, engine);
}

// Faults surface in the order table name, filters, order terms, then whatever Validate finds, such
// as a negative offset. Moving a step changes which error a request with two faults gets.
Result<QueryPlan> BuildSearch(const schema::SchemaModel& model, const policy::Engine& engine,
                              std::string_view tableName, const std::vector<FilterInput>& filters, int64_t limit,
                              int64_t offset, const std::vector<OrderInput>& orderBy) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  auto built = buildFilters(t, engine, filters);
  if (!built) return Fail(built.error());
  QueryPlan plan{.Table = t.Name,
                 .Columns = detail::VisibleColumnNames(t, engine),
                 .Filters = std::move(*built),
                 .Limit = limit,
                 .Offset = offset};
  if (auto st = appendOrder(plan, t, engine, orderBy, false); !st) return Fail(st.error());
  return validated(std::move(plan), model, engine);
}

// Checks the aggregated column, then the grouping, then filters and order terms. The function name
// is left to Validate, so a masked column is reported before a misspelt function.
Result<QueryPlan> BuildAggregate(const schema::SchemaModel& model, const policy::Engine& engine,
                                 std::string_view tableName, std::string_view function, std::string_view column,
                                 const std::vector<std::string>& groupBy, const std::vector<FilterInput>& filters,
                                 const std::vector<OrderInput>& orderBy, int64_t limit, int64_t offset) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  // An empty column passes here whatever the function is; Validate then refuses it for functions
  // such as sum.
  if (!column.empty())
    if (auto st = CheckVisible(t, engine, column, Wording::kBuilder); !st) return Fail(st.error());
  for (const auto& g : groupBy)
    if (auto st = CheckVisible(t, engine, g, Wording::kBuilder); !st) return Fail(st.error());
  auto built = buildFilters(t, engine, filters);
  if (!built) return Fail(built.error());
  // Columns stays empty: the output is described by Agg alone.
  QueryPlan plan{.Table = t.Name,
                 .Filters = std::move(*built),
                 .Limit = limit,
                 .Offset = offset,
                 .Agg = Aggregate{std::string(function), std::string(column), groupBy}};
  if (auto st = appendOrder(plan, t, engine, orderBy, true); !st) return Fail(st.error());
  return validated(std::move(plan), model, engine);
}

// Cannot report an error and consults neither model nor policy. Arguments missing from paramOrder
// are still converted and kept in Params, while ParamOrder holds the sequence that the name-keyed
// map cannot.
ProcedureCallPlan BuildProcedureCall(std::string_view procedure, const Arguments& args,
                                     std::vector<std::string> paramOrder) {
  ProcedureCallPlan plan{.Name = std::string(procedure), .ParamOrder = std::move(paramOrder)};
  for (const auto& [name, value] : args) plan.Params.emplace(name, ValueFromJSON(value));
  return plan;
}

}  // namespace velmo::query
