// Plans: validated, engine-neutral descriptions of one statement.
//
// The builders of this module produce them; drivers turn them into parameterised SQL without
// re-checking. Values inside plans are already coerced to the column's logical type.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/timeutil.h"

namespace velmo::query {

struct Value;
using ValueList = std::vector<Value>;

// A coerced value ready for binding: null, 64-bit integer, double, boolean, time point, text, or
// a list of values (the candidates of an "in" filter, bound as one array parameter).
struct Value {
  using Storage = std::variant<std::monostate, int64_t, double, bool, Time, std::string, ValueList>;
  Storage v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int64_t x) : v(x) {}
  Value(int x) : v(static_cast<int64_t>(x)) {}
  Value(double x) : v(x) {}
  Value(bool x) : v(x) {}
  Value(Time x) : v(x) {}
  Value(std::string x) : v(std::move(x)) {}
  Value(const char* x) : v(std::string(x)) {}
  Value(ValueList x) : v(std::move(x)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool operator==(const Value&) const = default;
};

// Filter operators and aggregate functions, as their wire names.
namespace op {
inline constexpr const char* kEq = "eq";
inline constexpr const char* kNeq = "neq";
inline constexpr const char* kIn = "in";
inline constexpr const char* kGt = "gt";
inline constexpr const char* kGte = "gte";
inline constexpr const char* kLt = "lt";
inline constexpr const char* kLte = "lte";
inline constexpr const char* kIlike = "ilike";
inline constexpr const char* kIsNull = "is_null";
inline constexpr const char* kNotNull = "not_null";
}  // namespace op

struct Filter {
  std::string Column;
  std::string Op;
  std::optional<Value> Val;  // absent for is_null and not_null
  bool operator==(const Filter&) const = default;
};

struct Order {
  std::string Column;
  bool Desc = false;
  bool operator==(const Order&) const = default;
};

struct Aggregate {
  std::string Function;  // count, sum, avg, min, max
  std::string Column;    // empty only for count(*)
  std::vector<std::string> GroupBy;
  bool operator==(const Aggregate&) const = default;
};

struct QueryPlan {
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<Filter> Filters;
  std::vector<Order> OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<Aggregate> Agg;
  bool operator==(const QueryPlan&) const = default;
};

// The row count a driver asks the database for: one past Limit, so that the caller can tell a
// page with more rows behind it from a page that happens to be exactly full. The caller drops
// the extra row before anyone sees it.
inline int64_t FetchLimit(const QueryPlan& plan) { return plan.Limit < INT64_MAX ? plan.Limit + 1 : plan.Limit; }

// Caller forms decoded from tool arguments.
struct FilterInput {
  std::string Column;
  std::string Op;
  nlohmann::json Value;
};

struct OrderInput {
  std::string Column;
  bool Desc = false;
};

// A call of a stored procedure. Its arguments are not coerced to declared types: each keeps the
// kind of its JSON value (see ValueFromJSON) and the server converts it for the parameter.
struct ProcedureCallPlan {
  std::string Name;
  std::map<std::string, Value> Params;
  std::vector<std::string> ParamOrder;
};

namespace mutation_op {
inline constexpr const char* kCreate = "create";
inline constexpr const char* kUpdateByPK = "update_by_pk";
inline constexpr const char* kSoftDeleteByPK = "soft_delete_by_pk";
}  // namespace mutation_op

struct MutationPlan {
  std::string Table;
  std::string Op;                       // a mutation_op name
  std::map<std::string, Value> Values;  // ordered by column name (byte order)
  std::vector<Filter> Filters;          // eq filters on the primary key, in key order
  std::vector<std::string> Returning;
  int64_t MaxAffectedRows = 0;  // 0: no ceiling
  std::string SoftDeleteColumn;
  bool operator==(const MutationPlan&) const = default;
};

}  // namespace velmo::query
