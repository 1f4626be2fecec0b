// Validation of read plans, and the visibility checks shared with the builders.
#include <array>

#include "base/strings.h"
#include "query/build.h"
#include "query/visibility.h"

namespace velmo::query {
namespace detail {

// Presence is looked up first, so a mask entry for a name the table lacks cannot turn the answer
// into the policy message. The wording matters only for an absent column. An empty Status means
// success.
Status CheckVisible(const schema::Table& table, const policy::Engine& engine, std::string_view column,
                    Wording wording) {
  bool present = table.FindColumn(column) != nullptr;
  if (present && !engine.IsMasked(table.Name, column)) return {};
  if (present) return Fail("column {} is restricted by policy", quote(column));
  if (wording == Wording::kBuilder) return Fail("column {} is not available", quote(column));
  return Fail("column {} is not available on table {}", quote(column), quote(table.Name));
}

std::vector<std::string> VisibleColumnNames(const schema::Table& table, const policy::Engine& engine) {
  std::vector<std::string> out;
  // The masked set is fetched once for the whole loop, where CheckVisible asks the engine about a
  // single name.
  const auto& masked = engine.maskedSet(table.Name);
  for (const auto& c : table.Columns)
    if (!masked.contains(c.Name)) out.push_back(c.Name);
  return out;
}

}  // namespace detail

namespace {

// The length is written out and must match the list: a count too high would leave empty entries,
// and IsSupportedOp would then accept an empty operator name. The same holds for kAggregates.
constexpr std::array<std::string_view, 10> kOps = {op::kEq, op::kNeq, op::kIn,    op::kGt,     op::kGte,
                                                   op::kLt, op::kLte, op::kIlike, op::kIsNull, op::kNotNull};
constexpr std::array<std::string_view, 5> kAggregates = {"count", "sum", "avg", "min", "max"};

Status checkAggregate(const Aggregate& agg, const schema::Table& table, const policy::Engine& engine) {
  using detail::Wording;
  if (!IsSupportedAggregate(agg.Function)) return Fail("aggregate function {} is not supported", quote(agg.Function));
  // Only count may come without a column; sum with an empty column fails here instead of reaching
  // CheckVisible with an empty name.
  if (agg.Column.empty()) {
    if (agg.Function != "count") return Fail("aggregate function {} requires a column", quote(agg.Function));
  } else if (auto st = detail::CheckVisible(table, engine, agg.Column, Wording::kValidator); !st) {
    return st;
  }
  // Grouping columns need the same check as the aggregated one, or a masked column could still
  // shape the groups.
  for (const auto& g : agg.GroupBy)
    if (auto st = detail::CheckVisible(table, engine, g, Wording::kValidator); !st) return st;
  return {};
}

}  // namespace

bool IsSupportedOp(std::string_view name) {
  for (auto o : kOps)
    if (o == name) return true;
  return false;
}

bool IsSupportedAggregate(std::string_view function) {
  for (auto a : kAggregates)
    if (a == function) return true;
  return false;
}

// Stops at the first failure. The plan is changed only in Limit and only in the last step, so a
// refused plan is left as it came.
Status Validate(QueryPlan& plan, const schema::SchemaModel& model, const policy::Engine& engine) {
  using detail::Wording;
  // Asked before the model lookup, so a table that is not exposed gets the same answer whether or
  // not it exists.
  if (!engine.IsExposed(plan.Table)) return Fail("table {} is not available", quote(plan.Table));
  const schema::Table* table = model.FindTable(plan.Table);
  if (table == nullptr) return Fail("table {} does not exist", quote(plan.Table));
  auto visible = [&](std::string_view c) { return detail::CheckVisible(*table, engine, c, Wording::kValidator); };
  for (const auto& c : plan.Columns)
    if (auto st = visible(c); !st) return st;
  for (const auto& f : plan.Filters) {
    if (auto st = visible(f.Column); !st) return st;
    if (!IsSupportedOp(f.Op)) return Fail("operator {} is not supported", quote(f.Op));
  }
  for (const auto& o : plan.OrderBy) {
    // In an aggregate plan the name "value" is accepted without a column lookup; in a plain plan
    // it is checked like every other name.
    if (plan.Agg && o.Column == "value") continue;
    if (auto st = visible(o.Column); !st) return st;
  }
  if (plan.Agg)
    if (auto st = checkAggregate(*plan.Agg, *table, engine); !st) return st;
  if (plan.Offset < 0) return Fail("offset must not be negative");
  int64_t cap = engine.MaxRows(plan.Table);
  // An out-of-range limit is replaced, not refused: with a cap of 500, both 0 and 2000 become 500,
  // while 20 stays.
  if (plan.Limit < 1 || plan.Limit > cap) plan.Limit = cap;
  return {};
}

}  // namespace velmo::query
