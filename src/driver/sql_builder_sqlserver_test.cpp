/*
 * Checks what the shared builders give for SQL Server, where paging and procedure calls are shaped
 * differently from the other two dialects. Inputs are paired with an expected statement or error,
 * mostly in tables passed to expectStatements, and arguments are numbered @p1, @p2 and so on as
 * they are bound. T-SQL accepts OFFSET and FETCH only after an ORDER BY, so a query without an
 * ordering gets a neutral one. The offset comes before the row count in this syntax, so the two
 * paging arguments are bound in the opposite order to MySQL and Postgres.
 */
#include <gtest/gtest.h>

#include <optional>

#include "driver/sql_builder_test_util.h"
#include "driver/sqlserver/dialect.h"
#include "query/build.h"

namespace velmo::driver::testing {
namespace {

constexpr const Dialect& kDialect = sqlserver::kDialect;

TEST(SQLServerQuoteIdent, DoublesClosingBracketsOnly) {
  EXPECT_EQ(quoteIdent(kDialect, "users"), "[users]");
  EXPECT_EQ(quoteIdent(kDialect, "we]ird"), "[we]]ird]");
  // An opening bracket has no special meaning inside the brackets and stays single. The three
  // closing ones at the end are the doubled bracket from the name followed by the delimiter.
  EXPECT_EQ(quoteIdent(kDialect, "[x]"), "[[x]]]");
  EXPECT_EQ(quoteIdent(kDialect, "sch.tbl"), "[sch.tbl]");
}

TEST(SQLServerBuildSelectSQL, FiltersOrderingAndPaging) {
  // The offset is bound even when the plan has none, because FETCH cannot be written without
  // OFFSET. Those cases therefore expect this zero ahead of the limit.
  const int64_t zero = 0;
  // Numbers run through filters, then offset, then the limit plus one. In the second row the two
  // comparisons take @p1 and @p2, the list takes one number per element, @p3 and @p4, and paging
  // ends with 20 as @p5 and 10 + 1 = 11 as @p6. A null test takes no number, so the LIKE after two
  // of them is still @p1. ORDER BY (SELECT NULL) satisfies the syntax but promises no row order.
  const PlanCase<query::QueryPlan> cases[] = {
      {"eq filter without ordering still orders and pages from offset 0",
       {.Table = "users", .Columns = {"id", "name"}, .Filters = {filter("id", "eq", Value(7))}, .Limit = 50},
       {"SELECT [id], [name] FROM [users] WHERE [id] = @p1 ORDER BY (SELECT NULL) OFFSET @p2 ROWS FETCH "
        "NEXT @p3 ROWS ONLY",
        {Value(7), Value(zero), Value(int64_t{51})}}},
      {"filters and an in list number 1 to 4, then offset and the limit plus one",
       {.Table = "t",
        .Columns = {"a"},
        .Filters = {filter("a", "gt", Value(1)), filter("b", "neq", Value("x")),
                    filter("c", "in", Value(ValueList{Value(3), Value(5)}))},
        .Limit = 10,
        .Offset = 20},
       {"SELECT [a] FROM [t] WHERE [a] > @p1 AND [b] <> @p2 AND [c] IN (@p3, @p4) ORDER BY (SELECT NULL) "
        "OFFSET @p5 ROWS FETCH NEXT @p6 ROWS ONLY",
        {Value(1), Value("x"), Value(3), Value(5), Value(int64_t{20}), Value(int64_t{11})}}},
      {"null tests add no parameter; ilike is LIKE",
       {.Table = "t",
        .Columns = {"a"},
        .Filters = {filter("a", "is_null"), filter("b", "not_null"), filter("c", "ilike", Value("%x%"))},
        .OrderBy = {{"a", false}, {"b", true}},
        .Limit = 5},
       {"SELECT [a] FROM [t] WHERE [a] IS NULL AND [b] IS NOT NULL AND [c] LIKE @p1 ORDER BY [a] ASC, [b] "
        "DESC OFFSET @p2 ROWS FETCH NEXT @p3 ROWS ONLY",
        {Value("%x%"), Value(zero), Value(int64_t{6})}}},
      {"closing bracket in names doubled",
       {.Table = "t]1", .Columns = {"c]x"}, .Filters = {filter("c]x", "lte", Value(2))}, .Limit = 1},
       {"SELECT [c]]x] FROM [t]]1] WHERE [c]]x] <= @p1 ORDER BY (SELECT NULL) OFFSET @p2 ROWS FETCH NEXT "
        "@p3 ROWS ONLY",
        {Value(2), Value(zero), Value(int64_t{2})}}},
      {"empty in list",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("a", "in", Value(ValueList{}))}},
       {.err = "in filter for \"a\" requires a non-empty array"}},
      {"unknown operator",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("a", "like", Value("x"))}},
       {.err = "unsupported operator \"like\""}},
      {"no columns", {.Table = "t"}, {.err = "query plan for \"t\" has no columns"}},
  };
  expectStatements(cases, [](const auto& plan) { return buildSelectSQL(kDialect, plan); });
}

TEST(SQLServerBuildAggregateSQL, FunctionsGroupingAndOrdering) {
  // Aggregates page in the same way, so a count that returns a single row still carries the
  // ordering and both paging arguments. Leaving the column out of a count gives COUNT(*). The
  // alias is written bare both where it is created and where it is sorted on.
  const PlanCase<query::QueryPlan> cases[] = {
      {"sum grouped, ordered by value",
       {.Table = "orders",
        .OrderBy = {{"value", true}},
        .Limit = 10,
        .Agg = query::Aggregate{"sum", "amount", {"region"}}},
       {"SELECT [region], SUM([amount]) AS value FROM [orders] GROUP BY [region] ORDER BY value DESC OFFSET "
        "@p1 ROWS FETCH NEXT @p2 ROWS ONLY",
        {Value(int64_t{0}), Value(int64_t{11})}}},
      {"count star with a filter and no ordering",
       {.Table = "t", .Filters = {filter("a", "eq", Value(true))}, .Limit = 1, .Agg = query::Aggregate{"count"}},
       {"SELECT COUNT(*) AS value FROM [t] WHERE [a] = @p1 ORDER BY (SELECT NULL) OFFSET @p2 ROWS FETCH "
        "NEXT @p3 ROWS ONLY",
        {Value(true), Value(int64_t{0}), Value(int64_t{2})}}},
      {"count of a column",
       {.Table = "t", .Limit = 1, .Agg = query::Aggregate{"count", "a"}},
       {"SELECT COUNT([a]) AS value FROM [t] ORDER BY (SELECT NULL) OFFSET @p1 ROWS FETCH NEXT @p2 ROWS ONLY",
        {Value(int64_t{0}), Value(int64_t{2})}}},
      {"unknown function",
       {.Table = "t", .Agg = query::Aggregate{"median", "a"}},
       {.err = "unsupported aggregate function \"median\""}},
  };
  expectStatements(cases, [](const auto& plan) { return buildAggregateSQL(kDialect, plan); });
}

TEST(SQLServerBuildMutationSQL, InsertUpdateSoftDelete) {
  // Assignments are sorted by column and numbered first, so the key becomes @p3 after a and b. A
  // soft delete takes its time from SYSDATETIME() on the server, which binds nothing, so its key
  // starts at @p1; the other dialects write CURRENT_TIMESTAMP at that point.
  const PlanCase<query::MutationPlan> cases[] = {
      {"insert sorts columns",
       {.Table = "t", .Op = "create", .Values = {{"b", Value(2)}, {"a", Value("x")}}},
       {"INSERT INTO [t] ([a], [b]) VALUES (@p1, @p2)", {Value("x"), Value(2)}}},
      {"update numbers the key after the assignments",
       {.Table = "t",
        .Op = "update_by_pk",
        .Values = {{"b", Value(2)}, {"a", Value(1)}},
        .Filters = {filter("id", "eq", Value(9))}},
       {"UPDATE [t] SET [a] = @p1, [b] = @p2 WHERE [id] = @p3", {Value(1), Value(2), Value(9)}}},
      {"soft delete stamps SYSDATETIME()",
       {.Table = "t",
        .Op = "soft_delete_by_pk",
        .Filters = {filter("id", "eq", Value(4)), filter("k", "eq", Value("z"))},
        .SoftDeleteColumn = "deleted_at"},
       {"UPDATE [t] SET [deleted_at] = SYSDATETIME() WHERE [id] = @p1 AND [k] = @p2", {Value(4), Value("z")}}},
      {"unknown op", {.Table = "t", .Op = "delete"}, {.err = "unsupported mutation op \"delete\""}},
      {"update without key would touch every row",
       {.Table = "t", .Op = "update_by_pk", .Values = {{"a", Value(1)}}},
       {.err = "update for \"t\" requires a WHERE clause"}},
  };
  expectStatements(cases, [](const auto& plan) { return buildMutationSQL(kDialect, plan); });
}

TEST(SQLServerBuildProcedureCallSQL, NamedAssignmentsInDeclaredOrder) {
  // The argument map is written in a different order from the parameter list on purpose of the
  // check: the list decides, so a is bound first although b comes first in the map.
  query::ProcedureCallPlan plan{"do]it", {{"b", 2}, {"a", "x"}, {"c", nullptr}}, {"a", "b", "c"}};
  // On the left of each assignment is the procedure's own parameter, on the right the bound
  // placeholder, so values are matched by name. The null argument is still passed, as @p3.
  expectStatement(buildProcedureCallSQL(kDialect, plan),
                  {"EXEC [do]]it] @a = @p1, @b = @p2, @c = @p3", {Value("x"), Value(2), Value()}});
  // The space after the name is written before the assignments are known to be empty, so it
  // remains when there are none. EXEC takes no parentheses, unlike CALL.
  expectStatement(buildProcedureCallSQL(kDialect, {"noargs", {}, {}}), {"EXEC [noargs] ", {}});
  // Having a value for a is not enough: one listed parameter without an argument turns the whole
  // call into an error.
  expectStatement(buildProcedureCallSQL(kDialect, {"p", {{"a", 1}}, {"a", "b"}}),
                  {.err = "procedure \"p\" missing required parameter \"b\""});
}

}  // namespace
}  // namespace velmo::driver::testing
