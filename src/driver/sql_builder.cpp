/*
 * Turns query, mutation and procedure plans into SQL text with bound arguments, spelled as the
 * given Dialect asks. Each statement builder starts a Statement and has the helpers for filters,
 * ordering, paging and returned columns supply their pieces. The pieces share one argument vector,
 * and a numbered placeholder takes its number from the vector's size, so values must be added in
 * the order their placeholders appear in the text. An error in a piece is handed up and the
 * half-built statement is dropped.
 */
#include "driver/sql_builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <utility>

#include "base/strings.h"

namespace velmo::driver {
namespace {

// Filter operators that compare the column with one bound value; "ilike" is the dialect's.
constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
    {query::op::kEq, "="},   {query::op::kNeq, "<>"}, {query::op::kGt, ">"},
    {query::op::kGte, ">="}, {query::op::kLt, "<"},   {query::op::kLte, "<="},
};

std::optional<std::string_view> comparison(const Dialect& d, std::string_view op) {
  // The one operator whose spelling comes from the dialect, so it is answered before the fixed
  // table is searched. An operator found in neither place gives nullopt, which buildFilterClause
  // reports as unsupported.
  if (op == query::op::kIlike) return d.Ilike;
  for (const auto& [name, sql] : kComparisons)
    if (name == op) return sql;
  return std::nullopt;
}

// Appends v to args and returns its placeholder.
std::string addParam(const Dialect& d, std::vector<query::Value>& args, query::Value v) {
  // The value goes in before the size is read, so numbering starts at 1: with the prefix "$", the
  // first value gets "$1".
  args.push_back(std::move(v));
  // Here all placeholders look the same, and only their position in the text ties them to a value.
  // Adding values out of text order would bind them to the wrong places without any error.
  if (!d.ParamsNumbered) return std::string(d.ParamPrefix);
  return fmt::format("{}{}", d.ParamPrefix, args.size());
}

std::string quotedList(const Dialect& d, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // Testing out instead of an index works because a quoted name is never empty: it has at least
    // its two quote characters. An empty list gives empty text, which buildAggregateSQL relies on.
    if (!out.empty()) out += ", ";
    out += quoteIdent(d, n);
  }
  return out;
}

Result<std::string> inClause(const Dialect& d, const query::Filter& f, const std::string& col,
                             std::vector<query::Value>& args) {
  // The whole list travels as one argument, so an empty list is accepted in this style, and a
  // filter without a value binds NULL.
  if (d.InList == InListStyle::kArrayParameter)
    return fmt::format("{} = ANY({})", col, addParam(d, args, f.Val.value_or(query::Value())));
  const auto* items = f.Val ? std::get_if<query::ValueList>(&f.Val->v) : nullptr;
  // The expanded style needs at least one item, as it would otherwise write "IN ()".
  if (items == nullptr || items->empty()) return Fail("in filter for {} requires a non-empty array", quote(f.Column));
  std::vector<std::string> marks;
  // One placeholder per item: with two arguments already bound and numbered "$" placeholders, a
  // list of two items becomes IN ($3, $4).
  for (const auto& item : *items) marks.push_back(addParam(d, args, item));
  return fmt::format("{} IN ({})", col, fmt::join(marks, ", "));
}

// One page: the fetch limit is one row past the plan's limit (query::FetchLimit).
std::string page(const Dialect& d, const query::QueryPlan& plan, std::vector<query::Value>& args) {
  if (d.Paging == PagingStyle::kOffsetFetch) {
    // Offset comes first because the text names it first. The two calls are separate statements
    // since C++ does not fix the order in which function arguments are evaluated, and inside the
    // format call the values could swap.
    std::string offset = addParam(d, args, plan.Offset);
    std::string limit = addParam(d, args, query::FetchLimit(plan));
    return fmt::format(" OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  }
  std::string out = " LIMIT " + addParam(d, args, query::FetchLimit(plan));
  // A zero offset is left out and binds nothing. With a fetch limit of 11 and an offset of 20 the
  // arguments end in 11, 20, the reverse of the OFFSET ... FETCH form above.
  if (plan.Offset > 0) out += " OFFSET " + addParam(d, args, plan.Offset);
  return out;
}

// Adds " <where>" to st when there are filters.
Status appendWhere(const Dialect& d, const std::vector<query::Filter>& filters, Statement& st) {
  // Appends to the arguments already in st, so the caller must have bound everything that stands
  // before the WHERE clause.
  auto where = buildWhere(d, filters, st.Args);
  if (!where) return Fail(where.error());
  if (!where->empty()) st.SQL += " " + *where;
  return {};
}

// The WHERE text a by-key mutation needs: refused when empty, since it would touch every row.
Result<std::string> keyWhere(const Dialect& d, const query::MutationPlan& plan, std::string_view what,
                             std::vector<query::Value>& args) {
  auto where = buildWhere(d, plan.Filters, args);
  if (!where) return Fail(where.error());
  // buildWhere treats no filters as a valid, empty clause, which is fine for a SELECT, so the
  // refusal has to be made here.
  if (where->empty()) return Fail("{} for {} requires a WHERE clause", what, quote(plan.Table));
  return where;
}

Result<std::string> aggregateExpression(const Dialect& d, const query::Aggregate& agg) {
  const std::string& fn = agg.Function;
  // An empty column means counting rows, not the non-null values of one column.
  if (fn == "count") return agg.Column.empty() ? std::string("COUNT(*)") : "COUNT(" + quoteIdent(d, agg.Column) + ")";
  // The function name is written into the text without quoting, so it must match one of these
  // names exactly; "SUM" in upper case is refused.
  if (fn == "avg" || fn == "sum" || fn == "min" || fn == "max")
    return fmt::format("{}({})", toUpper(fn), quoteIdent(d, agg.Column));
  return Fail("unsupported aggregate function {}", quote(fn));
}

std::string namedArgument(const Dialect& d, const std::string& name, const std::string& value) {
  // With the name id and the placeholder $1, this form gives @id = $1, and the one below gives the
  // quoted id followed by => $1.
  if (d.Call == CallStyle::kExec) return fmt::format("@{} = {}", name, value);
  return fmt::format("{} => {}", quoteIdent(d, name), value);
}

}  // namespace

std::string quoteIdent(const Dialect& d, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(d.IdentOpen);
  for (char c : name) {
    if (c == '\0' && d.IdentDropsNul) continue;
    // Only the closing character can end the identifier early, so it alone is doubled. With
    // brackets as quotes, a]b becomes [a]]b], while an opening bracket inside the name stays
    // single.
    if (c == d.IdentClose) out.push_back(c);
    out.push_back(c);
  }
  out.push_back(d.IdentClose);
  return out;
}

Result<std::string> buildFilterClause(const Dialect& d, const query::Filter& filter, std::vector<query::Value>& args) {
  std::string col = quoteIdent(d, filter.Column);
  const std::string& op = filter.Op;
  // The two null tests return before any argument is added, so they use up no placeholder number.
  if (op == query::op::kIsNull) return col + " IS NULL";
  if (op == query::op::kNotNull) return col + " IS NOT NULL";
  if (op == query::op::kIn) return inClause(d, filter, col, args);
  auto sql = comparison(d, op);
  // Checked before addParam runs, so an unknown operator leaves args as it was.
  if (!sql) return Fail("unsupported operator {}", quote(op));
  // A filter without a value is not an error here: it binds NULL.
  return fmt::format("{} {} {}", col, *sql, addParam(d, args, filter.Val.value_or(query::Value())));
}

Result<std::string> buildWhere(const Dialect& d, const std::vector<query::Filter>& filters,
                               std::vector<query::Value>& args) {
  if (filters.empty()) return std::string();
  std::string out = "WHERE ";
  for (size_t i = 0; i < filters.size(); ++i) {
    // Filters are handled in plan order and each adds its own values, so a later clause continues
    // the numbering where the one before it stopped. If one fails, values of earlier filters stay
    // in args.
    auto clause = buildFilterClause(d, filters[i], args);
    if (!clause) return Fail(clause.error());
    if (i > 0) out += " AND ";
    out += *clause;
  }
  return out;
}

std::string buildOrderBy(const Dialect& d, const std::vector<query::Order>& order) {
  // OFFSET ... FETCH needs an ORDER BY before it, so a plan without terms gets one that imposes no
  // order.
  if (order.empty()) return d.Paging == PagingStyle::kOffsetFetch ? " ORDER BY (SELECT NULL)" : "";
  std::string out = " ORDER BY ";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ", ";
    out += order[i].Column == "value" ? std::string("value") : quoteIdent(d, order[i].Column);
    out += order[i].Desc ? " DESC" : " ASC";
  }
  return out;
}

std::string buildReturning(const Dialect& d, const std::vector<std::string>& columns) {
  if (!d.Returning || columns.empty()) return "";
  return " RETURNING " + quotedList(d, columns);
}

Result<Statement> buildSelectSQL(const Dialect& d, const query::QueryPlan& plan) {
  if (plan.Columns.empty()) return Fail("query plan for {} has no columns", quote(plan.Table));
  Statement st;
  // The text grows from left to right: filters bind their values first, buildOrderBy binds none,
  // and page adds its values last.
  st.SQL = fmt::format("SELECT {} FROM {}", quotedList(d, plan.Columns), quoteIdent(d, plan.Table));
  if (auto w = appendWhere(d, plan.Filters, st); !w) return Fail(w.error());
  st.SQL += buildOrderBy(d, plan.OrderBy);
  st.SQL += page(d, plan, st.Args);
  return st;
}

Result<Statement> buildAggregateSQL(const Dialect& d, const query::QueryPlan& plan) {
  const query::Aggregate agg = plan.Agg.value_or(query::Aggregate{});
  auto expr = aggregateExpression(d, agg);
  if (!expr) return Fail(expr.error());
  // The same text serves the select list and the GROUP BY clause, so the two cannot drift apart.
  // When it is empty, the statement selects just the aggregate and has no GROUP BY.
  std::string groupBy = quotedList(d, agg.GroupBy);
  // The alias is quoted only if the dialect asks for it, while buildOrderBy writes the term bare
  // in either case.
  std::string value = *expr + " AS " + (d.QuotesValueAlias ? quoteIdent(d, "value") : std::string("value"));
  Statement st;
  st.SQL =
      fmt::format("SELECT {} FROM {}", groupBy.empty() ? value : groupBy + ", " + value, quoteIdent(d, plan.Table));
  if (auto w = appendWhere(d, plan.Filters, st); !w) return Fail(w.error());
  if (!groupBy.empty()) st.SQL += " GROUP BY " + groupBy;
  st.SQL += buildOrderBy(d, plan.OrderBy);
  st.SQL += page(d, plan, st.Args);
  return st;
}

Result<Statement> buildMutationSQL(const Dialect& d, const query::MutationPlan& plan) {
  if (plan.Op == query::mutation_op::kCreate) return buildInsertSQL(d, plan);
  if (plan.Op == query::mutation_op::kUpdateByPK) return buildUpdateSQL(d, plan);
  if (plan.Op == query::mutation_op::kSoftDeleteByPK) return buildSoftDeleteSQL(d, plan);
  return Fail("unsupported mutation op {}", quote(plan.Op));
}

Result<Statement> buildInsertSQL(const Dialect& d, const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("insert for {} has no values", quote(plan.Table));
  Statement st;
  std::vector<std::string> marks;
  // Values is a std::map, so this loop and sortedMapKeys below walk the columns in the same order.
  // That is what pairs each placeholder with its column; changing one order without the other
  // would store values in the wrong columns.
  for (const auto& [col, val] : plan.Values) marks.push_back(addParam(d, st.Args, val));  // byte order
  st.SQL =
      fmt::format("INSERT INTO {} ({}) VALUES ({}){}", quoteIdent(d, plan.Table),
                  quotedList(d, sortedMapKeys(plan.Values)), fmt::join(marks, ", "), buildReturning(d, plan.Returning));
  return st;
}

Result<Statement> buildUpdateSQL(const Dialect& d, const query::MutationPlan& plan) {
  if (plan.Values.empty()) return Fail("update for {} has no values", quote(plan.Table));
  Statement st;
  std::vector<std::string> assignments;
  for (const auto& [col, val] : plan.Values)
    assignments.push_back(quoteIdent(d, col) + " = " + addParam(d, st.Args, val));
  // Must follow the loop above, because SET stands before WHERE in the text. With two values and
  // one filter, numbered placeholders are 1 and 2 in SET and 3 in the filter.
  auto where = keyWhere(d, plan, "update", st.Args);
  if (!where) return Fail(where.error());
  st.SQL = fmt::format("UPDATE {} SET {} {}{}", quoteIdent(d, plan.Table), fmt::join(assignments, ", "), *where,
                       buildReturning(d, plan.Returning));
  return st;
}

Result<Statement> buildSoftDeleteSQL(const Dialect& d, const query::MutationPlan& plan) {
  if (plan.SoftDeleteColumn.empty()) return Fail("soft delete for {} has no soft delete column", quote(plan.Table));
  Statement st;
  auto where = keyWhere(d, plan, "soft delete", st.Args);
  if (!where) return Fail(where.error());
  // The timestamp is the dialect's own SQL expression, written into the text and evaluated by the
  // database. It binds nothing, so the key filters hold the first placeholders.
  st.SQL = fmt::format("UPDATE {} SET {} = {} {}{}", quoteIdent(d, plan.Table), quoteIdent(d, plan.SoftDeleteColumn),
                       d.CurrentTimestamp, *where, buildReturning(d, plan.Returning));
  return st;
}

Result<Statement> buildProcedureCallSQL(const Dialect& d, const query::ProcedureCallPlan& plan,
                                        const std::vector<std::string>& outParams) {
  // Exec style names its arguments in every call; the other style does so only when OUT parameters
  // are present, and otherwise relies on position.
  const bool named = d.Call == CallStyle::kExec || !outParams.empty();
  Statement st;
  std::vector<std::string> args;
  // ParamOrder decides which parameters are sent and in what order. An entry in Params that it
  // does not list is ignored, while a listed name absent from Params is an error; a name present
  // with a null value is bound as NULL.
  for (const auto& name : plan.ParamOrder) {
    auto it = plan.Params.find(name);
    if (it == plan.Params.end())
      return Fail("procedure {} missing required parameter {}", quote(plan.Name), quote(name));
    std::string mark = addParam(d, st.Args, it->second);
    args.push_back(named ? namedArgument(d, name, mark) : mark);
  }
  // OUT parameters get a literal NULL in the text and no entry in Args, so the placeholder numbers
  // of the inputs are unaffected.
  for (const auto& out : outParams) args.push_back(namedArgument(d, out, "NULL"));
  if (d.Call == CallStyle::kExec)
    st.SQL = fmt::format("EXEC {} {}", quoteIdent(d, plan.Name), fmt::join(args, ", "));
  else
    st.SQL = fmt::format("CALL {}({})", quoteIdent(d, plan.Name), fmt::join(args, ", "));
  return st;
}

}  // namespace velmo::driver
