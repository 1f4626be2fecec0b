/*
 * Turns query, mutation and procedure plans into a Statement, adding clauses in the order in which
 * they stand in the text. Values pass through addParam, which stores them in Args and returns the
 * marker to write, so text and arguments must grow together and the clauses of one statement must
 * share one Args. A select with a single equality filter binds the filter as @p1, the offset as
 * @p2 and the fetch limit as @p3. Errors return through Result and the half-built statement is
 * dropped.
 */
#include "driver/sqlserver/sqlbuilder.h"

#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/strings.h"

namespace velmo::driver::sqlserver {
namespace {

struct OperatorSQL {
  std::string_view op;
  std::string_view sql;
};

// Comparison operators; "in", "is_null" and "not_null" are written apart. LIKE follows the
// column's collation.
constexpr OperatorSQL kOperators[] = {
    {query::op::kEq, "="}, {query::op::kNeq, "<>"}, {query::op::kGt, ">"},       {query::op::kGte, ">="},
    {query::op::kLt, "<"}, {query::op::kLte, "<="}, {query::op::kIlike, "LIKE"},
};

// Gives null for an operator outside the table. The pointer refers to the static table, so it
// stays valid after the call.
const std::string_view* operatorSQL(std::string_view op) {
  for (const auto& o : kOperators)
    if (o.op == op) return &o.sql;
  return nullptr;
}

Result<std::string> buildFilterClause(const query::Filter& f, std::vector<query::Value>& args) {
  std::string col = quoteIdent(f.Column);
  // The null tests bind nothing, so they leave no gap in the numbering: a null test between two
  // equality filters still gives @p1 and @p2.
  if (f.Op == query::op::kIsNull) return col + " IS NULL";
  if (f.Op == query::op::kNotNull) return col + " IS NOT NULL";
  if (f.Op == query::op::kIn) {
    // A missing value, a value that is not a list and an empty list are refused alike, as "IN ()"
    // is not valid SQL.
    const auto* items = f.Val ? std::get_if<query::ValueList>(&f.Val->v) : nullptr;
    if (items == nullptr || items->empty()) return Fail("in filter for {} requires a non-empty array", quote(f.Column));
    std::vector<std::string> marks;
    // One marker per item: with two arguments already bound, a list of three gives @p3, @p4 and
    // @p5.
    for (const auto& item : *items) marks.push_back(addParam(args, item));
    return fmt::format("{} IN ({})", col, fmt::join(marks, ", "));
  }
  const std::string_view* sql = operatorSQL(f.Op);
  if (sql == nullptr) return Fail("unsupported operator {}", quote(f.Op));
  // A filter without a value still binds a default Value, the same that JSON null turns into, so
  // that marker and argument stay paired.
  std::string mark = f.Val ? addParam(args, *f.Val) : addParam(args, query::Value());
  return fmt::format("{} {} {}", col, *sql, mark);
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quoteIdent(n);
  }
  return out;
}

Result<std::string> aggregateExpression(const query::Aggregate& agg) {
  // The function name ends up in the SQL text, so only these fixed lower-case names are accepted.
  // Of them, count alone may go without a column.
  if (agg.Function == "count")
    return agg.Column.empty() ? "COUNT(*)" : fmt::format("COUNT({})", quoteIdent(agg.Column));
  if (agg.Function == "avg" || agg.Function == "sum" || agg.Function == "min" || agg.Function == "max")
    return fmt::format("{}({})", toUpper(agg.Function), quoteIdent(agg.Column));
  return Fail("unsupported aggregate function {}", quote(agg.Function));
}

// Adds " <where>" to st when there are filters.
Status appendWhere(const std::vector<query::Filter>& filters, Statement& st) {
  auto where = buildWhere(filters, st.Args);
  if (!where) return std::unexpected(where.error());
  if (!where->empty()) st.SQL += " " + *where;
  return {};
}

Result<Statement> buildInsertSQL(const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("insert for {} has no values", quote(plan.Table));
  Statement st;
  // Both lists are filled in the same pass, so the marker at a position belongs to the column at
  // that position.
  std::vector<std::string> cols, marks;
  for (const auto& [col, val] : plan.Values) {  // std::map: ascending byte order
    cols.push_back(quoteIdent(col));
    marks.push_back(addParam(st.Args, val));
  }
  st.SQL = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(plan.Table), fmt::join(cols, ", "),
                       fmt::join(marks, ", "));
  return st;
}

Result<Statement> buildUpdateSQL(const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("update for {} has no values", quote(plan.Table));
  Statement st;
  std::vector<std::string> sets;
  for (const auto& [col, val] : plan.Values)
    sets.push_back(fmt::format("{} = {}", quoteIdent(col), addParam(st.Args, val)));
  // The SET values are already in Args here, so the filters number on from them: two values and
  // one filter give @p1 and @p2 in SET and @p3 in WHERE.
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return std::unexpected(where.error());
  // buildWhere returns empty text for no filters, and an UPDATE without WHERE would change every
  // row of the table.
  if (where->empty()) return Fail("update for {} requires a WHERE clause", quote(plan.Table));
  st.SQL = fmt::format("UPDATE {} SET {} {}", quoteIdent(plan.Table), fmt::join(sets, ", "), *where);
  return st;
}

Result<Statement> buildSoftDeleteSQL(const query::MutationPlan& plan) {
  if (plan.SoftDeleteColumn.empty()) return Fail("soft delete for {} has no soft delete column", quote(plan.Table));
  Statement st;
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return std::unexpected(where.error());
  if (where->empty()) return Fail("soft delete for {} requires a WHERE clause", quote(plan.Table));
  // The server's clock supplies the stamp, so it takes no parameter and the filters start at @p1.
  st.SQL = fmt::format("UPDATE {} SET {} = SYSDATETIME() {}", quoteIdent(plan.Table), quoteIdent(plan.SoftDeleteColumn),
                       *where);
  return st;
}

}  // namespace

std::string quoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('[');
  for (char c : name) {
    // Only the closing bracket can end a quoted name, so only it is doubled: order]s becomes
    // [order]]s].
    if (c == ']') out.push_back(']');
    out.push_back(c);
  }
  out.push_back(']');
  return out;
}

std::string addParam(std::vector<query::Value>& args, const query::Value& value) {
  // The value is appended first, so the new size is its number counted from 1.
  args.push_back(value);
  return fmt::format("@p{}", args.size());
}

Result<std::string> buildWhere(const std::vector<query::Filter>& filters, std::vector<query::Value>& args) {
  if (filters.empty()) return std::string();
  std::string out = "WHERE ";
  for (size_t i = 0; i < filters.size(); ++i) {
    auto clause = buildFilterClause(filters[i], args);
    // Values of earlier filters stay in args after an error, so a caller must not go on using
    // them.
    if (!clause) return std::unexpected(clause.error());
    if (i > 0) out += " AND ";
    out += *clause;
  }
  return out;
}

std::string buildOrderBy(const std::vector<query::Order>& orderBy) {
  if (orderBy.empty()) return " ORDER BY (SELECT NULL)";
  std::string out = " ORDER BY ";
  for (size_t i = 0; i < orderBy.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& o = orderBy[i];
    // "value" is the alias that buildAggregateSQL gives its result, written here as it stands
    // there. The match is exact; "Value" would be bracketed like other columns.
    out += o.Column == "value" ? std::string("value") : quoteIdent(o.Column);
    out += o.Desc ? " DESC" : " ASC";
  }
  return out;
}

std::string pagination(const query::QueryPlan& plan, std::vector<query::Value>& args) {
  // One row past the plan's limit: the caller tells a full last page from one with more behind it.
  const query::Value offsetValue(plan.Offset), limitValue(query::FetchLimit(plan));
  // Two separate statements fix the numbering. As arguments of one call, the two addParam calls
  // could run in either order and swap the markers.
  std::string offset = addParam(args, offsetValue);
  std::string limit = addParam(args, limitValue);
  return fmt::format(" OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
}

Result<Statement> buildSelectSQL(const query::QueryPlan& plan) {
  if (plan.Columns.empty()) return Fail("query plan for {} has no columns", quote(plan.Table));
  Statement st;
  st.SQL = fmt::format("SELECT {} FROM {}", quotedList(plan.Columns), quoteIdent(plan.Table));
  // The filters must be added before pagination, so that their markers come first, as in the text.
  if (auto w = appendWhere(plan.Filters, st); !w) return std::unexpected(w.error());
  st.SQL += buildOrderBy(plan.OrderBy);
  st.SQL += pagination(plan, st.Args);
  return st;
}

Result<Statement> buildAggregateSQL(const query::QueryPlan& plan) {
  query::Aggregate agg = plan.Agg.value_or(query::Aggregate{});
  auto expr = aggregateExpression(agg);
  if (!expr) return std::unexpected(expr.error());
  // Grouping by city with a count gives "[city], COUNT(*) AS value"; without groups the aggregate
  // stands alone.
  std::string selectList = quotedList(agg.GroupBy);
  if (!selectList.empty()) selectList += ", ";
  selectList += *expr + " AS value";
  Statement st;
  st.SQL = fmt::format("SELECT {} FROM {}", selectList, quoteIdent(plan.Table));
  if (auto w = appendWhere(plan.Filters, st); !w) return std::unexpected(w.error());
  // SQL Server rejects a plain selected column that is not grouped, so the same list serves both
  // places.
  if (!agg.GroupBy.empty()) st.SQL += " GROUP BY " + quotedList(agg.GroupBy);
  st.SQL += buildOrderBy(plan.OrderBy);
  st.SQL += pagination(plan, st.Args);
  return st;
}

Result<Statement> buildMutationSQL(const query::MutationPlan& plan) {
  if (plan.Op == query::mutation_op::kCreate) return buildInsertSQL(plan);
  if (plan.Op == query::mutation_op::kUpdateByPK) return buildUpdateSQL(plan);
  if (plan.Op == query::mutation_op::kSoftDeleteByPK) return buildSoftDeleteSQL(plan);
  return Fail("unsupported mutation op {}", quote(plan.Op));
}

Result<Statement> buildProcedureCallSQL(const query::ProcedureCallPlan& plan) {
  Statement st;
  std::vector<std::string> assigns;
  // ParamOrder decides what is sent: entries of Params that it does not name are ignored. A name
  // absent from Params is an error, while one present with JSON null is bound as null.
  for (const auto& name : plan.ParamOrder) {
    auto it = plan.Params.find(name);
    if (it == plan.Params.end())
      return Fail("procedure {} missing required parameter {}", quote(plan.Name), quote(name));
    assigns.push_back(fmt::format("@{} = {}", name, addParam(st.Args, jsonToValue(it->second))));
  }
  st.SQL = fmt::format("EXEC {} {}", quoteIdent(plan.Name), fmt::join(assigns, ", "));
  return st;
}

query::Value jsonToValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return query::Value();
    case nlohmann::json::value_t::boolean:
      return query::Value(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return query::Value(v.get<int64_t>());
    // The JSON parser stores non-negative integers as unsigned, so an ordinary 5 takes this path
    // as well. 9223372036854775807 still fits the signed type; one more is bound as text instead
    // of wrapping to a negative number.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return query::Value(static_cast<int64_t>(u));
      return query::Value(std::to_string(u));
    }
    case nlohmann::json::value_t::number_float:
      return query::Value(v.get<double>());
    case nlohmann::json::value_t::string:
      // Takes the bare text; dump would add JSON quotes and escapes.
      return query::Value(v.get<std::string>());
    default:
      return query::Value(v.dump());
  }
}

}  // namespace velmo::driver::sqlserver
