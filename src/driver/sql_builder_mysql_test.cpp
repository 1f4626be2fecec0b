/*
 * Pins down the SQL text and the bound arguments that the shared statement builders give for the
 * MySQL dialect. The identifier checks compare quoteIdent's output directly; each of the other
 * tests fills a table that pairs an input with the statement or error message it should give, then
 * hands the table to expectStatements with a lambda that calls the builder. Placeholders are bare
 * question marks, so a value finds its place by position alone. That makes argument order part of
 * the contract: expected values have to be listed in the order their marks appear in the text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "driver/mysql/dialect.h"
#include "driver/sql_builder_test_util.h"
#include "query/build.h"

namespace velmo::driver::testing {
namespace {

// A constexpr reference makes no copy of the dialect and must bind to an object with static
// storage. The anonymous namespace gives the name internal linkage, so the Postgres and SQL Server
// tests can each define their own kDialect inside the same outer namespace.
constexpr const Dialect& kDialect = mysql::kDialect;

TEST(MySQLQuoteIdent, DoublesBackticksOnly) {
  EXPECT_EQ(quoteIdent(kDialect, "users"), "`users`");
  // A single backtick inside the name would end the quoted identifier early, so it is written
  // twice. The 6 characters of the input become 9: one more for the doubled backtick and two for
  // the enclosing pair.
  EXPECT_EQ(quoteIdent(kDialect, "we`ird"), "`we``ird`");
  // The dot stays inside one identifier. A name is not split into schema and table, so this refers
  // to a table whose own name contains a dot.
  EXPECT_EQ(quoteIdent(kDialect, "sch.tbl"), "`sch.tbl`");
  // Both strings carry an explicit length because construction from a plain literal would stop at
  // the NUL. The 5 expected bytes are backtick, a, NUL, b, backtick: this dialect keeps the NUL,
  // while the Postgres one drops it.
  EXPECT_EQ(quoteIdent(kDialect, std::string("a\0b", 3)), std::string("`a\0b`", 5));
  EXPECT_EQ(quoteIdent(kDialect, "a\"b"), "`a\"b`");
}

TEST(MySQLBuildSelectSQL, FiltersOrderingAndPaging) {
  // Arguments follow the text from left to right: filter values in plan order, then the limit plus
  // one, then the offset if it is positive. Limit 10 with Offset 20 therefore binds 11 and 20. An
  // in list spends one mark per element, so 3, 5, 8 with Limit 10 bind as 3, 5, 8, 11, while null
  // tests spend none. LIKE stands in for ilike, so whether case matters depends on the column's
  // collation. Rows that expect an error set err alone and leave the expected text and arguments
  // at their defaults.
  const PlanCase<query::QueryPlan> cases[] = {
      {"eq filter, descending order, no offset",
       {.Table = "users",
        .Columns = {"id", "name"},
        .Filters = {filter("id", "eq", Value(7))},
        .OrderBy = {{"name", true}},
        .Limit = 50},
       {"SELECT `id`, `name` FROM `users` WHERE `id` = ? ORDER BY `name` DESC LIMIT ?",
        {Value(7), Value(int64_t{51})}}},
      {"in list expands to one placeholder per element",
       {.Table = "t",
        .Columns = {"a"},
        .Filters = {filter("a", "in", Value(ValueList{Value(3), Value(5), Value(8)}))},
        .Limit = 10},
       {"SELECT `a` FROM `t` WHERE `a` IN (?, ?, ?) LIMIT ?", {Value(3), Value(5), Value(8), Value(int64_t{11})}}},
      {"is_null adds no argument; later placeholders follow",
       {.Table = "t",
        .Columns = {"a"},
        .Filters = {filter("a", "is_null"), filter("b", "gt", Value(5)), filter("c", "not_null")},
        .Limit = 1},
       {"SELECT `a` FROM `t` WHERE `a` IS NULL AND `b` > ? AND `c` IS NOT NULL LIMIT ?",
        {Value(5), Value(int64_t{2})}}},
      {"ilike becomes LIKE with the pattern unchanged",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("name", "ilike", Value("%Ann_"))}, .Limit = 5},
       {"SELECT `a` FROM `t` WHERE `name` LIKE ? LIMIT ?", {Value("%Ann_"), Value(int64_t{6})}}},
      {"every comparison operator",
       {.Table = "t",
        .Columns = {"a"},
        .Filters = {filter("a", "neq", Value(1)), filter("a", "gte", Value(2.5)), filter("a", "lt", Value(true)),
                    filter("a", "lte", Value("z"))},
        .Limit = 5},
       {"SELECT `a` FROM `t` WHERE `a` <> ? AND `a` >= ? AND `a` < ? AND `a` <= ? LIMIT ?",
        {Value(1), Value(2.5), Value(true), Value("z"), Value(int64_t{6})}}},
      {"positive offset adds OFFSET after LIMIT",
       {.Table = "t", .Columns = {"a"}, .OrderBy = {{"a", false}}, .Limit = 10, .Offset = 20},
       {"SELECT `a` FROM `t` ORDER BY `a` ASC LIMIT ? OFFSET ?", {Value(int64_t{11}), Value(int64_t{20})}}},
      {"the limit is written whatever its value, one row past the plan's",
       {.Table = "t", .Columns = {"a"}, .Limit = 0},
       {"SELECT `a` FROM `t` LIMIT ?", {Value(int64_t{1})}}},
      {"backtick in a column name is doubled",
       {.Table = "t", .Columns = {"we`ird"}, .Filters = {filter("we`ird", "eq", Value("x"))}, .Limit = 1},
       {"SELECT `we``ird` FROM `t` WHERE `we``ird` = ? LIMIT ?", {Value("x"), Value(int64_t{2})}}},
      {"a real column named value is ordered by the bare word",
       {.Table = "t", .Columns = {"value"}, .OrderBy = {{"value", false}}, .Limit = 1},
       {"SELECT `value` FROM `t` ORDER BY value ASC LIMIT ?", {Value(int64_t{2})}}},
      {"in with an empty list fails",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("a", "in", Value(ValueList{}))}, .Limit = 1},
       {.err = "in filter for \"a\" requires a non-empty array"}},
      {"in with a single value fails",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("a", "in", Value(3))}, .Limit = 1},
       {.err = "in filter for \"a\" requires a non-empty array"}},
      {"unknown operator",
       {.Table = "t", .Columns = {"a"}, .Filters = {filter("a", "EQ", Value(1))}, .Limit = 1},
       {.err = "unsupported operator \"EQ\""}},
      {"no columns", {.Table = "t", .Limit = 1}, {.err = "query plan for \"t\" has no columns"}},
  };
  // The lambda supplies the dialect, so the shared helper has to pass in just the plan.
  expectStatements(cases, [](const auto& plan) { return buildSelectSQL(kDialect, plan); });
}

TEST(MySQLBuildAggregateSQL, AliasGroupingAndOrdering) {
  // Group-by columns lead the select list in the order given, then comes the function call under
  // the alias value. Ordering by value is written unquoted and so names that alias, while ordering
  // by b is quoted like a column. Filter marks come before the paging ones: the filter value 1
  // with Limit 5 and Offset 5 binds 1, 6, 5. Function names are matched in lower case and written
  // in upper case, which is why count works and COUNT is refused.
  const PlanCase<query::QueryPlan> cases[] = {
      {"sum grouped, ordered by the alias",
       {.Table = "orders",
        .OrderBy = {{"value", true}},
        .Limit = 10,
        .Agg = query::Aggregate{"sum", "amount", {"region"}}},
       {"SELECT `region`, SUM(`amount`) AS value FROM `orders` GROUP BY `region` ORDER BY value "
        "DESC LIMIT ?",
        {Value(int64_t{11})}}},
      {"count of rows with a filter and offset",
       {.Table = "t",
        .Filters = {filter("a", "eq", Value(1))},
        .Limit = 5,
        .Offset = 5,
        .Agg = query::Aggregate{"count", "", {}}},
       {"SELECT COUNT(*) AS value FROM `t` WHERE `a` = ? LIMIT ? OFFSET ?",
        {Value(1), Value(int64_t{6}), Value(int64_t{5})}}},
      {"count of a column, two group-by columns",
       {.Table = "t", .OrderBy = {{"b", false}}, .Limit = 3, .Agg = query::Aggregate{"count", "c", {"a", "b"}}},
       {"SELECT `a`, `b`, COUNT(`c`) AS value FROM `t` GROUP BY `a`, `b` ORDER BY `b` ASC LIMIT ?",
        {Value(int64_t{4})}}},
      {"avg, min and max are upper-cased",
       {.Table = "t", .Limit = 1, .Agg = query::Aggregate{"avg", "x", {}}},
       {"SELECT AVG(`x`) AS value FROM `t` LIMIT ?", {Value(int64_t{2})}}},
      {"max",
       {.Table = "t", .Limit = 1, .Agg = query::Aggregate{"max", "x", {}}},
       {"SELECT MAX(`x`) AS value FROM `t` LIMIT ?", {Value(int64_t{2})}}},
      {"min",
       {.Table = "t", .Limit = 1, .Agg = query::Aggregate{"min", "x", {}}},
       {"SELECT MIN(`x`) AS value FROM `t` LIMIT ?", {Value(int64_t{2})}}},
      {"function names are compared exactly",
       {.Table = "t", .Limit = 1, .Agg = query::Aggregate{"COUNT", "", {}}},
       {.err = "unsupported aggregate function \"COUNT\""}},
      {"filter errors surface",
       {.Table = "t",
        .Filters = {filter("a", "like", Value("x"))},
        .Limit = 1,
        .Agg = query::Aggregate{"count", "", {}}},
       {.err = "unsupported operator \"like\""}},
  };
  expectStatements(cases, [](const auto& plan) { return buildAggregateSQL(kDialect, plan); });
}

TEST(MySQLBuildMutationSQL, InsertUpdateSoftDelete) {
  // Columns are sorted by byte, and an upper-case letter sorts before a lower-case one, so Age
  // precedes email and name. The arguments move with their columns, and a null value still takes a
  // mark: 30, null, Ann. In an update the sorted assignments are numbered before the key, giving
  // 1, 2, 9 although b was written first. MaxAffectedRows leaves no trace in the text, so the
  // statement itself does not enforce it.
  const PlanCase<query::MutationPlan> cases[] = {
      {"insert columns in byte order; returning is never written",
       {.Table = "users",
        .Op = "create",
        .Values = {{"name", Value("Ann")}, {"Age", Value(30)}, {"email", Value()}},
        .Returning = {"id"}},
       {"INSERT INTO `users` (`Age`, `email`, `name`) VALUES (?, ?, ?)", {Value(30), Value(), Value("Ann")}}},
      {"update assignments first, then the key",
       {.Table = "t",
        .Op = "update_by_pk",
        .Values = {{"b", Value(2)}, {"a", Value(1)}},
        .Filters = {filter("id", "eq", Value(9))},
        .MaxAffectedRows = 1},
       {"UPDATE `t` SET `a` = ?, `b` = ? WHERE `id` = ?", {Value(1), Value(2), Value(9)}}},
      {"update by a composite key",
       {.Table = "t",
        .Op = "update_by_pk",
        .Values = {{"qty", Value(3)}},
        .Filters = {filter("o", "eq", Value(1)), filter("l", "eq", Value(2))}},
       {"UPDATE `t` SET `qty` = ? WHERE `o` = ? AND `l` = ?", {Value(3), Value(1), Value(2)}}},
      {"soft delete stamps the column",
       {.Table = "t",
        .Op = "soft_delete_by_pk",
        .Filters = {filter("id", "eq", Value(4))},
        .SoftDeleteColumn = "deleted_at"},
       {"UPDATE `t` SET `deleted_at` = CURRENT_TIMESTAMP WHERE `id` = ?", {Value(4)}}},
      {"unknown operation", {.Table = "t", .Op = "delete"}, {.err = "unsupported mutation op \"delete\""}},
      {"update without a key would change every row",
       {.Table = "t", .Op = "update_by_pk", .Values = {{"a", Value(1)}}},
       {.err = "update for \"t\" requires a WHERE clause"}},
      {"soft delete without a key would stamp every row",
       {.Table = "t", .Op = "soft_delete_by_pk", .SoftDeleteColumn = "deleted_at"},
       {.err = "soft delete for \"t\" requires a WHERE clause"}},
      {"insert without values", {.Table = "t", .Op = "create"}, {.err = "insert for \"t\" has no values"}},
      {"update without values",
       {.Table = "t", .Op = "update_by_pk", .Filters = {filter("id", "eq", Value(1))}},
       {.err = "update for \"t\" has no values"}},
      {"soft delete without a column",
       {.Table = "t", .Op = "soft_delete_by_pk", .Filters = {filter("id", "eq", Value(1))}},
       {.err = "soft delete for \"t\" has no soft delete column"}},
  };
  expectStatements(cases, [](const auto& plan) { return buildMutationSQL(kDialect, plan); });
}

TEST(MySQLBuildProcedureCallSQL, ParametersInPlanOrder) {
  using nlohmann::json;
  // The call as a tool receives it: procedure, JSON arguments, parameter order.
  struct Call {
    std::string procedure;
    // Values are looked up by name, so the order in which they are written here has no effect on
    // the call.
    query::Arguments args;
    // Decides both which arguments are bound and where. With from, to the from value fills the
    // first mark although the arguments name to first; a name listed here without an argument is
    // an error.
    std::vector<std::string> order;
  };
  // JSON kinds map onto bound values: null becomes a null Value, and an object becomes its compact
  // JSON text. The number under d is 2^64 - 1, beyond the signed 64-bit maximum of
  // 9223372036854775807, so it is expected as decimal text. In the failing row the message shows
  // the procedure name as given, with its backtick single, because doubling belongs to SQL text.
  const PlanCase<Call> cases[] = {
      {"named order, extra keys ignored",
       {"report", {{"to", json("2024-12-31")}, {"from", json("2024-01-01")}, {"extra", json(1)}}, {"from", "to"}},
       {"CALL `report`(?, ?)", {Value("2024-01-01"), Value("2024-12-31")}}},
      {"no parameters", {"refresh", {}, {}}, {"CALL `refresh`()", {}}},
      {"raw JSON values",
       {"p",
        {{"a", json(nullptr)},
         {"b", json(true)},
         {"c", json(-4)},
         {"d", json(18446744073709551615ULL)},
         {"e", json(1.5)},
         {"f", json::parse(R"({"k":[1]})")}},
        {"a", "b", "c", "d", "e", "f"}},
       {"CALL `p`(?, ?, ?, ?, ?, ?)",
        {Value(), Value(true), Value(-4), Value("18446744073709551615"), Value(1.5), Value(R"({"k":[1]})")}}},
      {"missing parameter",
       {"p`x", {{"a", json(1)}}, {"a", "b"}},
       {.err = "procedure \"p`x\" missing required parameter \"b\""}},
  };
  // Runs both steps, plan first and text second, so each row covers the path from JSON arguments
  // to bound values.
  expectStatements(cases, [](const Call& call) {
    return buildProcedureCallSQL(kDialect, query::BuildProcedureCall(call.procedure, call.args, call.order));
  });
}

}  // namespace
}  // namespace velmo::driver::testing
