/*
 * Exercises the shared SQL builders with the Postgres dialect, comparing the statement text, the
 * bound arguments and the error messages. Small helpers build plans from short argument lists, and
 * each case wraps its builder call in a closure that runCases invokes and checks. Arguments are
 * numbered $1, $2 and so on in the order they are bound, so adding or removing a filter shifts the
 * numbers after it, the limit and offset included. The procedure tests also cover a form the other
 * dialects' tests do not use: named arguments with NULL for OUT parameters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "driver/postgres/dialect.h"
#include "driver/sql_builder_test_util.h"
#include "query/build.h"

namespace velmo::driver::testing {
namespace {

constexpr const Dialect& kDialect = postgres::kDialect;

using query::Filter;
using query::MutationPlan;
using query::Order;
using query::QueryPlan;

// Lets a case write the operand as a plain number, string or list: optional's converting
// constructor builds the Value in place, so 7 or ValueList{1, 2} can be passed directly. Leaving
// it out gives a filter without an operand, as the null tests use.
Filter f(std::string col, std::string op, std::optional<Value> v = std::nullopt) {
  return filter(std::move(col), std::move(op), std::move(v));
}

struct Case {
  std::string name;
  // Runs inside the loop of runCases and not while the table is being built, so a failure during
  // the build is still reported under the case's name.
  std::function<Result<Statement>()> build;
  std::string sql;  // expected text, or the expected error when err is set
  std::vector<Value> args;
  // Switches the meaning of sql from statement to error message. When it is set, args is not
  // looked at.
  bool err = false;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace lasts until the end of this iteration, so a failure reported from inside
    // expectStatement carries the name of its own case and no other.
    SCOPED_TRACE(c.name);
    // An error case fills in err alone, leaving the expected text and arguments at their defaults;
    // a success case fills those two by position.
    expectStatement(c.build(), c.err ? Want{.err = c.sql} : Want{c.sql, c.args});
  }
}

QueryPlan select(std::vector<Filter> filters, std::vector<Order> order, int64_t limit, int64_t offset) {
  // Filled by position, so this depends on the order in which QueryPlan declares its members. The
  // closing nullopt means there is no aggregate.
  return QueryPlan{"users", {"id", "name"}, std::move(filters), std::move(order), limit, offset, std::nullopt};
}

// Fixes the limit at 10 and the offset at 0, so each statement built from this plan binds 11 as
// its limit. A case that needs an offset sets it on the returned plan.
QueryPlan aggregate(std::string fn, std::string col, std::vector<std::string> groupBy, std::vector<Order> order = {},
                    std::vector<Filter> filters = {}) {
  // The select list of an aggregate comes from the group-by columns and the function, so the plain
  // column list stays empty here.
  return QueryPlan{"orders",
                   {},
                   std::move(filters),
                   std::move(order),
                   10,
                   0,
                   query::Aggregate{std::move(fn), std::move(col), std::move(groupBy)}};
}

TEST(PostgresQuoteIdent, QuotesDoublesAndDropsNul) {
  // Doubling applies to the double quote, so the 8 characters of say "hi" become 12: two more for
  // the inner quotes and two for the enclosing pair. The NUL is removed before quoting ends,
  // turning 3 bytes into ab, since a Postgres identifier cannot contain that byte.
  struct {
    std::string in, out;
  } cases[] = {
      {"users", "\"users\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {std::string("a\0b", 3), "\"ab\""},
      {"public.users", "\"public.users\""},
      {"", "\"\""},
      {"\"; DROP TABLE x; --", "\"\"\"; DROP TABLE x; --\""},
  };
  // The input is streamed because the loop sets no trace; without it a failure would not say which
  // row it came from.
  for (const auto& c : cases) EXPECT_EQ(quoteIdent(kDialect, c.in), c.out) << c.in;
}

TEST(PostgresSelectSQL, PlansBecomeTextAndArguments) {
  runCases({
      {"documented example",
       [] {
         // The key takes $1 and the limit $2. The limit is bound as 50 + 1 = 51, and an offset of
         // 0 adds no clause.
         return buildSelectSQL(kDialect, select({f("id", "eq", 7)}, {{"name", true}}, 50, 0));
       },
       "SELECT \"id\", \"name\" FROM \"users\" WHERE \"id\" = $1 ORDER BY \"name\" DESC LIMIT $2",
       {7, 51}},
      {"no filters, limit always written, one row past the plan's",
       [] { return buildSelectSQL(kDialect, select({}, {}, 0, 0)); },
       "SELECT \"id\", \"name\" FROM \"users\" LIMIT $1",
       {1}},
      {"offset after limit",
       [] { return buildSelectSQL(kDialect, select({f("id", "gt", 3)}, {}, 10, 20)); },
       "SELECT \"id\", \"name\" FROM \"users\" WHERE \"id\" > $1 LIMIT $2 OFFSET $3",
       {3, 11, 20}},
      {"in list and comparison",
       [] {
         // The list is bound whole as one array argument through = ANY, so it uses a single number
         // however long it is. The next filter is therefore $2 and the limit $3, where MySQL and
         // SQL Server spend one placeholder per element.
         return buildSelectSQL(kDialect, select({f("a", "in", ValueList{1, 2}), f("b", "gt", 5)}, {}, 5, 0));
       },
       "SELECT \"id\", \"name\" FROM \"users\" WHERE \"a\" = ANY($1) AND \"b\" > $2 LIMIT $3",
       {ValueList{1, 2}, 5, 6}},
      {"null tests add no argument",
       [] {
         // The first filter carries an operand that must be dropped. Binding it would push x to $2
         // and leave an argument that no placeholder uses.
         return buildSelectSQL(kDialect,
                               select({f("a", "is_null", "ignored"), f("b", "eq", "x"), f("c", "not_null")}, {}, 1, 0));
       },
       "SELECT \"id\", \"name\" FROM \"users\" WHERE \"a\" IS NULL AND \"b\" = $1 AND \"c\" IS NOT NULL LIMIT $2",
       {"x", 2}},
      {"every comparison operator",
       [] {
         return buildSelectSQL(kDialect, select({f("a", "eq", 1), f("b", "neq", 2), f("c", "gt", 3), f("d", "gte", 4),
                                                 f("e", "lt", 5), f("g", "lte", 6), f("h", "ilike", "%Ann_")},
                                                {}, 9, 0));
       },
       "SELECT \"id\", \"name\" FROM \"users\" WHERE \"a\" = $1 AND \"b\" <> $2 AND \"c\" > $3 AND \"d\" >= $4 "
       "AND \"e\" < $5 AND \"g\" <= $6 AND \"h\" ILIKE $7 LIMIT $8",
       {1, 2, 3, 4, 5, 6, "%Ann_", 10}},
      {"ordering: value stays bare, the rest quoted",
       [] {
         // The match on value is exact: Value with a capital is quoted like an ordinary column.
         // Postgres folds unquoted names to lower case, so the bare word still finds an alias
         // created as "value".
         return buildSelectSQL(kDialect, select({}, {{"value", false}, {"na\"me", true}, {"Value", false}}, 3, 0));
       },
       "SELECT \"id\", \"name\" FROM \"users\" ORDER BY value ASC, \"na\"\"me\" DESC, \"Value\" ASC LIMIT $1",
       {4}},
      {"identifiers with quotes never end the quoting",
       [] {
         // Quotes inside the table and column names are doubled, so each name stays one
         // identifier. The filter's operand never enters the text: it appears in the arguments,
         // exactly as given.
         return buildSelectSQL(
             kDialect,
             QueryPlan{"t\"; DROP TABLE t; --", {"a\"b"}, {f("c\"", "eq", "'; DROP")}, {}, 1, 0, std::nullopt});
       },
       "SELECT \"a\"\"b\" FROM \"t\"\"; DROP TABLE t; --\" WHERE \"c\"\"\" = $1 LIMIT $2",
       {"'; DROP", 2}},
      {"no columns",
       [] { return buildSelectSQL(kDialect, QueryPlan{"users"}); },
       "query plan for \"users\" has no columns",
       {},
       true},
      {"unknown operator",
       [] {
         // The first filter is valid and the second is not, which shows that one bad operator
         // fails the whole build and no partial statement comes back.
         return buildSelectSQL(kDialect, select({f("id", "eq", 1), f("id", "like", "x")}, {}, 1, 0));
       },
       "unsupported operator \"like\"",
       {},
       true},
      {"operator names are exact",
       [] { return buildSelectSQL(kDialect, select({f("id", "EQ", 1)}, {}, 1, 0)); },
       "unsupported operator \"EQ\"",
       {},
       true},
  });
}

TEST(PostgresAggregateSQL, PlansBecomeTextAndArguments) {
  runCases({
      {"documented example",
       [] {
         // The alias is created quoted but sorted on unquoted. Both spell the same lower-case
         // name, so they refer to the same output column.
         return buildAggregateSQL(kDialect, aggregate("sum", "amount", {"region"}, {{"value", true}}));
       },
       "SELECT \"region\", SUM(\"amount\") AS \"value\" FROM \"orders\" GROUP BY \"region\" ORDER BY value DESC "
       "LIMIT $1",
       {11}},
      {"count of rows",
       [] { return buildAggregateSQL(kDialect, aggregate("count", "", {})); },
       "SELECT COUNT(*) AS \"value\" FROM \"orders\" LIMIT $1",
       {11}},
      {"count of a column with filters and two groups",
       [] {
         // Numbers follow the text: the filter sits before GROUP BY and takes $1, which leaves $2
         // for the limit.
         return buildAggregateSQL(kDialect, aggregate("count", "id", {"a", "b"}, {{"a", false}}, {f("x", "lte", 2.5)}));
       },
       "SELECT \"a\", \"b\", COUNT(\"id\") AS \"value\" FROM \"orders\" WHERE \"x\" <= $1 GROUP BY \"a\", \"b\" "
       "ORDER BY \"a\" ASC LIMIT $2",
       {2.5, 11}},
      {"avg",
       [] { return buildAggregateSQL(kDialect, aggregate("avg", "x", {})); },
       "SELECT AVG(\"x\") AS \"value\" FROM \"orders\" LIMIT $1",
       {11}},
      {"min",
       [] { return buildAggregateSQL(kDialect, aggregate("min", "x", {})); },
       "SELECT MIN(\"x\") AS \"value\" FROM \"orders\" LIMIT $1",
       {11}},
      {"max with offset",
       [] {
         auto p = aggregate("max", "x", {});
         // A positive offset is bound after the limit, giving 11 and then 4.
         p.Offset = 4;
         return buildAggregateSQL(kDialect, p);
       },
       "SELECT MAX(\"x\") AS \"value\" FROM \"orders\" LIMIT $1 OFFSET $2",
       {11, 4}},
      {"function names are lower case only",
       [] { return buildAggregateSQL(kDialect, aggregate("COUNT", "", {})); },
       "unsupported aggregate function \"COUNT\"",
       {},
       true},
      {"unknown function",
       [] { return buildAggregateSQL(kDialect, aggregate("median", "x", {})); },
       "unsupported aggregate function \"median\"",
       {},
       true},
      {"bad filter",
       [] { return buildAggregateSQL(kDialect, aggregate("sum", "x", {}, {}, {f("x", "between", 1)})); },
       "unsupported operator \"between\"",
       {},
       true},
  });
}

// Takes a std::map, so the values arrive sorted by key however a case writes them. The generated
// column list has the same order.
MutationPlan mutation(std::string op, std::map<std::string, Value> values, std::vector<Filter> filters,
                      std::vector<std::string> returning = {}, std::string softDelete = "") {
  // Also filled by position: the 0 holds the place of a numeric member between the returning list
  // and the soft-delete column, and leaving it out would shift the last value.
  return MutationPlan{"items", std::move(op),        std::move(values), std::move(filters), std::move(returning),
                      0,       std::move(softDelete)};
}

TEST(PostgresMutationSQL, PlansBecomeTextAndArguments) {
  runCases({
      {"insert: columns in byte order, returning",
       [] {
         // Z sorts before a and b because upper-case letters have lower byte values, so the null
         // is $1, x is $2 and 2 is $3. RETURNING keeps the order of the plan and is not sorted.
         return buildMutationSQL(kDialect, mutation("create", {{"b", 2}, {"a", "x"}, {"Z", Value()}}, {}, {"id", "a"}));
       },
       "INSERT INTO \"items\" (\"Z\", \"a\", \"b\") VALUES ($1, $2, $3) RETURNING \"id\", \"a\"",
       {Value(), "x", 2}},
      {"insert without returning",
       [] {
         return buildMutationSQL(kDialect, mutation("create", {{"a", true}}, {}));
       },
       "INSERT INTO \"items\" (\"a\") VALUES ($1)",
       {true}},
      {"update: assignments first, key after",
       [] {
         // Sorting puts a before b, so their values bind as 2, 1 and the key follows as $3.
         // Numbering the key first would pair the values with the wrong placeholders.
         return buildMutationSQL(kDialect, mutation("update_by_pk", {{"b", 1}, {"a", 2}}, {f("id", "eq", 9)}, {"id"}));
       },
       "UPDATE \"items\" SET \"a\" = $1, \"b\" = $2 WHERE \"id\" = $3 RETURNING \"id\"",
       {2, 1, 9}},
      {"update with a two-column key",
       [] {
         return buildMutationSQL(
             kDialect, mutation("update_by_pk", {{"qty", 3}}, {f("order_id", "eq", 1), f("line_no", "eq", 2)}));
       },
       "UPDATE \"items\" SET \"qty\" = $1 WHERE \"order_id\" = $2 AND \"line_no\" = $3",
       {3, 1, 2}},
      {"soft delete stamps the column",
       [] {
         // The timestamp is an SQL expression evaluated by the server and not a bound value, so
         // the key is still $1.
         return buildMutationSQL(
             kDialect, mutation("soft_delete_by_pk", {}, {f("id", "eq", 4)}, {"id", "deleted_at"}, "deleted_at"));
       },
       "UPDATE \"items\" SET \"deleted_at\" = CURRENT_TIMESTAMP WHERE \"id\" = $1 RETURNING \"id\", \"deleted_at\"",
       {4}},
      {"insert without values",
       [] { return buildMutationSQL(kDialect, mutation("create", {}, {})); },
       "insert for \"items\" has no values",
       {},
       true},
      {"update without values",
       [] { return buildMutationSQL(kDialect, mutation("update_by_pk", {}, {f("id", "eq", 1)})); },
       "update for \"items\" has no values",
       {},
       true},
      {"update without filters",
       [] {
         return buildMutationSQL(kDialect, mutation("update_by_pk", {{"a", 1}}, {}));
       },
       "update for \"items\" requires a WHERE clause",
       {},
       true},
      {"update with a bad filter",
       [] {
         // There is a value to set and a filter present, so neither of those checks applies and
         // the operator's own error comes through.
         return buildMutationSQL(kDialect, mutation("update_by_pk", {{"a", 1}}, {f("id", "nope", 1)}));
       },
       "unsupported operator \"nope\"",
       {},
       true},
      {"soft delete without column",
       [] { return buildMutationSQL(kDialect, mutation("soft_delete_by_pk", {}, {f("id", "eq", 1)})); },
       "soft delete for \"items\" has no soft delete column",
       {},
       true},
      {"soft delete without filters",
       [] { return buildMutationSQL(kDialect, mutation("soft_delete_by_pk", {}, {}, {}, "deleted_at")); },
       "soft delete for \"items\" requires a WHERE clause",
       {},
       true},
      {"unknown operation",
       [] {
         // Values and a key are both supplied, so the operation name is the one thing left to
         // reject.
         return buildMutationSQL(kDialect, mutation("delete", {{"a", 1}}, {f("id", "eq", 1)}));
       },
       "unsupported mutation op \"delete\"",
       {},
       true},
  });
}

TEST(PostgresProcedureCallSQL, ParametersInPolicyOrder) {
  using nlohmann::json;
  runCases({
      {"order from the plan, JSON kinds kept",
       [] {
         // Binding follows the parameter list, not the argument map: p_detail is written last yet
         // becomes $1. Null stays a null Value, the object becomes compact JSON text, and p_big,
         // which exceeds the signed 64-bit range, becomes decimal text.
         return buildProcedureCallSQL(
             kDialect,
             query::BuildProcedureCall("log_activity",
                                       {{"p_kind", "signup"},
                                        {"p_amount", 3},
                                        {"p_ratio", 2.5},
                                        {"p_flag", true},
                                        {"p_none", nullptr},
                                        {"p_big", json(18446744073709551615ULL)},
                                        {"p_detail", json::parse(R"({"a":[1,"x"]})")}},
                                       {"p_detail", "p_kind", "p_amount", "p_ratio", "p_flag", "p_none", "p_big"}));
       },
       "CALL \"log_activity\"($1, $2, $3, $4, $5, $6, $7)",
       {R"({"a":[1,"x"]})", "signup", 3, 2.5, true, Value(), "18446744073709551615"}},
      {"no parameters",
       [] {
         // The parameter list is empty, so the supplied argument is not bound and the parentheses
         // stay empty.
         return buildProcedureCallSQL(kDialect, {"refresh", {{"unused", 1}}, {}});
       },
       "CALL \"refresh\"()",
       {}},
      {"OUT parameters: every argument named, NULL for each OUT one",
       [] {
         // Giving OUT names switches the call from positional to named notation for the inputs as
         // well. Inputs come first and take the numbers; OUT parameters follow as literal NULL and
         // bind nothing, so four arguments need two values. Parameter names are quoted like
         // identifiers, which doubles the quote in the second one.
         return buildProcedureCallSQL(kDialect, {"mixed modes", {{"a", 1}, {"c\"", "x"}}, {"a", "c\""}}, {"b", "d"});
       },
       "CALL \"mixed modes\"(\"a\" => $1, \"c\"\"\" => $2, \"b\" => NULL, \"d\" => NULL)",
       {1, "x"}},
      {"OUT parameters only",
       [] {
         return buildProcedureCallSQL(kDialect, {"answer", {}, {}}, {"v"});
       },
       "CALL \"answer\"(\"v\" => NULL)",
       {}},
      {"missing parameter",
       [] {
         // The plan is passed straight to the builder without going through BuildProcedureCall, so
         // the builder itself checks that each listed parameter has an argument.
         return buildProcedureCallSQL(kDialect, {"p", {{"a", 1}}, {"a", "b"}});
       },
       "procedure \"p\" missing required parameter \"b\"",
       {},
       true},
  });
}

}  // namespace
}  // namespace velmo::driver::testing
