#include "driver/postgres/sqlbuilder.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace velmo::driver::postgres {
namespace {

// Filter operators that compare the column with one bound value.
constexpr std::pair<std::string_view, std::string_view> kOperators[] = {
    {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}, {"ilike", "ILIKE"},
};

const std::string_view* sqlOperator(std::string_view op) {
  for (const auto& [name, sql] : kOperators)
    if (name == op) return &sql;
  return nullptr;
}

// Appends v to args and returns its placeholder.
std::string placeholder(std::vector<query::Value>& args, query::Value v) {
  args.push_back(std::move(v));
  return fmt::format("${}", args.size());
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quoteIdent(n);
  }
  return out;
}

// LIMIT always (one row past the plan's limit); OFFSET only when positive.
void appendLimitOffset(const query::QueryPlan& plan, Statement& st) {
  st.SQL += " LIMIT " + placeholder(st.Args, query::FetchLimit(plan));
  if (plan.Offset > 0) st.SQL += " OFFSET " + placeholder(st.Args, plan.Offset);
}

Result<std::string> aggregateExpression(const query::Aggregate& agg) {
  const std::string& fn = agg.Function;
  if (fn == "count") return agg.Column.empty() ? std::string("COUNT(*)") : "COUNT(" + quoteIdent(agg.Column) + ")";
  if (fn == "avg" || fn == "sum" || fn == "min" || fn == "max")
    return fmt::format("{}({})", toUpper(fn), quoteIdent(agg.Column));
  return Fail("unsupported aggregate function {}", quote(fn));
}

query::Value procedureArg(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return query::Value();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return std::to_string(u);  // exact digits; the server parses them for the parameter's type
    }
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> buildFilterClause(const query::Filter& filter, std::vector<query::Value>& args) {
  std::string col = quoteIdent(filter.Column);
  const std::string& op = filter.Op;
  if (op == query::op::kIsNull) return col + " IS NULL";
  if (op == query::op::kNotNull) return col + " IS NOT NULL";
  query::Value v = filter.Val.value_or(query::Value());
  if (op == query::op::kIn) return fmt::format("{} = ANY({})", col, placeholder(args, std::move(v)));
  const std::string_view* sql = sqlOperator(op);
  if (sql == nullptr) return Fail("unsupported operator {}", quote(op));
  return fmt::format("{} {} {}", col, *sql, placeholder(args, std::move(v)));
}

Result<std::string> buildWhere(const std::vector<query::Filter>& filters, std::vector<query::Value>& args) {
  if (filters.empty()) return std::string();
  std::string out = "WHERE ";
  for (size_t i = 0; i < filters.size(); ++i) {
    auto clause = buildFilterClause(filters[i], args);
    if (!clause) return Fail(clause.error());
    if (i > 0) out += " AND ";
    out += *clause;
  }
  return out;
}

std::string buildOrderBy(const std::vector<query::Order>& order) {
  if (order.empty()) return "";
  std::string out = " ORDER BY ";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ", ";
    out += order[i].Column == "value" ? std::string("value") : quoteIdent(order[i].Column);
    out += order[i].Desc ? " DESC" : " ASC";
  }
  return out;
}

std::string buildReturning(const std::vector<std::string>& columns) {
  if (columns.empty()) return "";
  return " RETURNING " + quotedList(columns);
}

Result<Statement> buildSelectSQL(const query::QueryPlan& plan) {
  if (plan.Columns.empty()) return Fail("query plan for {} has no columns", quote(plan.Table));
  Statement st;
  st.SQL = fmt::format("SELECT {} FROM {}", quotedList(plan.Columns), quoteIdent(plan.Table));
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return Fail(where.error());
  if (!where->empty()) st.SQL += " " + *where;
  st.SQL += buildOrderBy(plan.OrderBy);
  appendLimitOffset(plan, st);
  return st;
}

Result<Statement> buildAggregateSQL(const query::QueryPlan& plan) {
  const query::Aggregate agg = plan.Agg.value_or(query::Aggregate{});
  auto expr = aggregateExpression(agg);
  if (!expr) return Fail(expr.error());
  std::string groupBy = quotedList(agg.GroupBy);
  std::string select = groupBy.empty() ? *expr + " AS \"value\"" : groupBy + ", " + *expr + " AS \"value\"";
  Statement st;
  st.SQL = fmt::format("SELECT {} FROM {}", select, quoteIdent(plan.Table));
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return Fail(where.error());
  if (!where->empty()) st.SQL += " " + *where;
  if (!groupBy.empty()) st.SQL += " GROUP BY " + groupBy;
  st.SQL += buildOrderBy(plan.OrderBy);
  appendLimitOffset(plan, st);
  return st;
}

Result<Statement> buildMutationSQL(const query::MutationPlan& plan) {
  if (plan.Op == query::mutation_op::kCreate) return buildInsertSQL(plan);
  if (plan.Op == query::mutation_op::kUpdateByPK) return buildUpdateSQL(plan);
  if (plan.Op == query::mutation_op::kSoftDeleteByPK) return buildSoftDeleteSQL(plan);
  return Fail("unsupported mutation op {}", quote(plan.Op));
}

Result<Statement> buildInsertSQL(const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("insert for {} has no values", quote(plan.Table));
  Statement st;
  std::string placeholders;
  for (const auto& col : sortedMapKeys(plan.Values)) {
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += placeholder(st.Args, plan.Values.at(col));
  }
  st.SQL = fmt::format("INSERT INTO {} ({}) VALUES ({}){}", quoteIdent(plan.Table),
                       quotedList(sortedMapKeys(plan.Values)), placeholders, buildReturning(plan.Returning));
  return st;
}

Result<Statement> buildUpdateSQL(const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("update for {} has no values", quote(plan.Table));
  Statement st;
  std::string assignments;
  for (const auto& col : sortedMapKeys(plan.Values)) {
    if (!assignments.empty()) assignments += ", ";
    assignments += quoteIdent(col) + " = " + placeholder(st.Args, plan.Values.at(col));
  }
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return Fail(where.error());
  if (where->empty()) return Fail("update for {} requires a WHERE clause", quote(plan.Table));
  st.SQL =
      fmt::format("UPDATE {} SET {} {}{}", quoteIdent(plan.Table), assignments, *where, buildReturning(plan.Returning));
  return st;
}

Result<Statement> buildSoftDeleteSQL(const query::MutationPlan& plan) {
  if (plan.SoftDeleteColumn.empty()) return Fail("soft delete for {} has no soft delete column", quote(plan.Table));
  Statement st;
  auto where = buildWhere(plan.Filters, st.Args);
  if (!where) return Fail(where.error());
  if (where->empty()) return Fail("soft delete for {} requires a WHERE clause", quote(plan.Table));
  st.SQL = fmt::format("UPDATE {} SET {} = CURRENT_TIMESTAMP {}{}", quoteIdent(plan.Table),
                       quoteIdent(plan.SoftDeleteColumn), *where, buildReturning(plan.Returning));
  return st;
}

Result<Statement> buildProcedureCallSQL(const query::ProcedureCallPlan& plan,
                                        const std::vector<std::string>& outParams) {
  Statement st;
  std::string args;
  for (const auto& name : plan.ParamOrder) {
    auto it = plan.Params.find(name);
    if (it == plan.Params.end())
      return Fail("procedure {} missing required parameter {}", quote(plan.Name), quote(name));
    if (!args.empty()) args += ", ";
    if (!outParams.empty()) args += quoteIdent(name) + " => ";
    args += placeholder(st.Args, procedureArg(it->second));
  }
  for (const auto& out : outParams) {
    if (!args.empty()) args += ", ";
    args += quoteIdent(out) + " => NULL";
  }
  st.SQL = fmt::format("CALL {}({})", quoteIdent(plan.Name), args);
  return st;
}

}  // namespace velmo::driver::postgres
