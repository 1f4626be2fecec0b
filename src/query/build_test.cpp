/*
 * Checks the read-plan builders and Validate against a fixed test model and policy. A shared
 * fixture supplies both and wraps each builder in a short helper, so that a test states just the
 * arguments that matter to it. Successful plans are mostly compared whole, which also catches a
 * field that was set by mistake. Failures are compared by their full message, and many failing
 * inputs hold two faults at once, so the tables pin down the order of the checks as well as the
 * wording.
 */
#include "query/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "query/test_util.h"

namespace velmo::query {
namespace {

using json = nlohmann::json;

// Select list expected for "users", in this exact order because plans are compared as a whole. The
// masked column "ssn" is left out on purpose.
const std::vector<std::string> kUserColumns = {"id",    "name",   "email",      "age",
                                               "score", "active", "created_at", "deleted_at"};

// GoogleTest builds a new fixture object for each test, so the model and engine start fresh and no
// test depends on another having run.
class ReadPlans : public ::testing::Test {
 protected:
  // The default limit of 0 is below 1, so a test that does not care about the limit gets the
  // table's row cap.
  Result<QueryPlan> search(std::string_view table, std::vector<FilterInput> filters, int64_t limit = 0,
                           int64_t offset = 0, std::vector<OrderInput> order = {}) {
    return BuildSearch(model_, engine_, table, filters, limit, offset, order);
  }
  // Here order comes before filters, the reverse of BuildAggregate, so that tests can leave out
  // the rarer argument. Limit and offset are fixed at 0, which means aggregate plans show the row
  // cap as their limit.
  Result<QueryPlan> aggregate(std::string_view table, std::string_view fn, std::string_view column,
                              std::vector<std::string> groupBy = {}, std::vector<OrderInput> order = {},
                              std::vector<FilterInput> filters = {}) {
    return BuildAggregate(model_, engine_, table, fn, column, groupBy, filters, order, 0, 0);
  }
  // Keys are written as JSON text and go through the same conversion to Arguments that build.h
  // describes. The map sorts them by name, so the order in the text has no effect.
  Result<QueryPlan> get(std::string_view table, const std::string& keys) {
    return BuildGetByPK(model_, engine_, table, json::parse(keys).get<Arguments>());
  }

  schema::SchemaModel model_ = TestModel();
  policy::Engine engine_ = TestEngine();
};

// Follows one search with six filters through to the finished plan. Filters and order terms must
// keep their input order, and two filters on the same column must both survive.
TEST_F(ReadPlans, SearchPlanCarriesVisibleColumnsCoercedFiltersAndOrder) {
  // Each filter takes a different path: 2.9 loses its fraction and becomes 2, the "lt" timestamp
  // is parsed to a time point, the "in" timestamps stay text (so a bare date is accepted there),
  // and the object given to is_null is dropped.
  auto plan = search("users",
                     {{"age", "gte", json(2.9)},
                      {"id", "in", json::parse("[1, 2]")},
                      {"created_at", "lt", json("2024-05-01T10:00:00Z")},
                      {"created_at", "in", json::parse(R"(["2024-05-01T10:00:00Z", "2024-05-01"])")},
                      {"email", "is_null", json::parse(R"({"any": "thing"})")},
                      {"name", "ilike", json("%ann%")}},
                     10, 5, {{"name", true}, {"id", false}});
  ASSERT_TRUE(plan) << plan.error().message();
  QueryPlan want{.Table = "users",
                 .Columns = kUserColumns,
                 .Filters = {{"age", "gte", Value(int64_t{2})},
                             {"id", "in", Value(ValueList{int64_t{1}, int64_t{2}})},
                             {"created_at", "lt", Value(*parseRFC3339("2024-05-01T10:00:00Z"))},
                             {"created_at", "in", Value(ValueList{"2024-05-01T10:00:00Z", "2024-05-01"})},
                             {"email", "is_null", std::nullopt},
                             {"name", "ilike", Value("%ann%")}},
                 .OrderBy = {{"name", true}, {"id", false}},
                 .Limit = 10,
                 .Offset = 5};
  EXPECT_EQ(*plan, want);
}

// The expected values show a cap of 100 for "users" and "audit_view" and of 10 for "metrics".
TEST_F(ReadPlans, LimitIsClampedToTheRowCap) {
  struct Case {
    std::string table;
    int64_t limit;
    int64_t want;
  };
  // Covers both sides of each edge: 100 stays 100 while 101 becomes 100, 1 is the smallest limit
  // kept, and 0 or -5 turns into the cap instead of an empty page.
  const Case cases[] = {
      {"users", 0, 100},   {"users", -5, 100},  {"users", 1000, 100},   {"users", 10, 10},
      {"users", 100, 100}, {"users", 101, 100}, {"users", 1, 1},        {"metrics", 0, 10},
      {"metrics", 11, 10}, {"metrics", 9, 9},   {"audit_view", 0, 100},
  };
  for (const auto& c : cases) {
    auto plan = search(c.table, {}, c.limit);
    // A fatal assertion, since the next line dereferences the plan; it ends the test at the first
    // case that fails to build.
    ASSERT_TRUE(plan) << c.table << ": " << plan.error().message();
    EXPECT_EQ(plan->Limit, c.want) << c.table << " limit " << c.limit;
  }
}

// The key arrives as b before a and the filters must still come out as a, then b. "note" is a real
// column outside the key and "zz" is no column at all; neither causes an error.
TEST_F(ReadPlans, GetByPKFiltersOnTheWholeKeyInKeyOrder) {
  auto plan = get("pairs", R"({"b": "x", "a": 7.9, "note": "ignored", "zz": 1})");
  ASSERT_TRUE(plan) << plan.error().message();
  QueryPlan want{.Table = "pairs",
                 .Columns = {"a", "b", "note"},
                 .Filters = {{"a", "eq", Value(int64_t{7})}, {"b", "eq", Value("x")}},
                 .Limit = 1};
  EXPECT_EQ(*plan, want);

  // This relation has no primary key, so the key loop does not run and the given id adds no
  // filter. The limit of 1 still holds the result to one row.
  auto view = get("audit_view", R"({"id": 1})");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(view->Filters.empty());
  EXPECT_EQ(view->Limit, 1);
}

// Shows the two meanings of "value": the computed result in the order terms of the first plan, and
// a real column being summed in the second.
TEST_F(ReadPlans, AggregatePlans) {
  auto count = aggregate("users", "count", "", {"active"}, {{"value", true}}, {{"age", "gt", json(18)}});
  ASSERT_TRUE(count) << count.error().message();
  // Columns and Offset keep their defaults, and the limit of 0 passed by the helper comes back as
  // 100.
  QueryPlan want{.Table = "users",
                 .Filters = {{"age", "gt", Value(int64_t{18})}},
                 .OrderBy = {{"value", true}},
                 .Limit = 100,
                 .Agg = Aggregate{"count", "", {"active"}}};
  EXPECT_EQ(*count, want);

  auto sum = aggregate("metrics", "sum", "value", {"id"}, {{"id", false}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Agg, (Aggregate{"sum", "value", {"id"}}));
  EXPECT_TRUE(sum->Columns.empty());
  EXPECT_EQ(sum->Limit, 10);
}

// Each case gives the first error of one request. When adding a check to a builder, expect the
// cases with two faults to show whether it was put in the right place.
TEST_F(ReadPlans, ErrorsInOrderOfChecks) {
  using Build = std::function<Result<QueryPlan>()>;
  struct Case {
    std::string name;
    // Held as a callable so that search, aggregate and get calls fit in one table; nothing is
    // built until the loop below runs the case.
    Build build;
    std::string want;
  };
  const Case cases[] = {
      {"unknown table", [&] { return search("nope", {}); }, R"(table "nope" does not exist)"},
      {"table names are exact", [&] { return search("Users", {}); }, R"(table "Users" does not exist)"},
      {"not exposed",
       [&] {
         // The column is fine, so what remains to be reported is that the table is not exposed.
         return search("hidden", {{"id", "eq", json(1)}});
       },
       R"(table "hidden" is not available)"},
      {"no policy entry", [&] { return get("unlisted", R"({"id": 1})"); }, R"(table "unlisted" is not available)"},
      {"filter checked before exposure",
       [&] {
         // The table is in the model, so the lookup succeeds and the unknown column is reported
         // ahead of the missing exposure.
         return search("hidden", {{"zz", "eq", json(1)}});
       },
       R"(column "zz" is not available)"},
      {"masked filter",
       [&] {
         return search("users", {{"ssn", "eq", json("1")}});
       },
       R"(column "ssn" is restricted by policy)"},
      {"missing filter column",
       [&] {
         // Column names are matched exactly: "SSN" is an unknown column, not the masked "ssn", and
         // gets the other message.
         return search("users", {{"SSN", "eq", json("1")}});
       },
       R"(column "SSN" is not available)"},
      {"quoted number for integer",
       [&] {
         return search("users", {{"age", "eq", json("2")}});
       },
       R"(filter on "age": expected a number)"},
      {"in with empty array",
       [&] {
         return search("users", {{"age", "in", json::array()}});
       },
       R"(filter on "age": op "in" requires a non-empty array value)"},
      {"in with a scalar",
       [&] {
         return search("users", {{"age", "in", json(1)}});
       },
       R"(filter on "age": op "in" requires a non-empty array value)"},
      {"in with mixed array",
       [&] {
         // The list wording differs from the single-value one: "expected numbers in array", not
         // "expected a number".
         return search("users", {{"age", "in", json::parse(R"([1, "2"])")}});
       },
       R"(filter on "age": expected numbers in array)"},
      {"in with booleans",
       [&] {
         return search("users", {{"active", "in", json::parse("[true, 1]")}});
       },
       R"(filter on "active": expected booleans in array)"},
      {"in with strings",
       [&] {
         return search("users", {{"name", "in", json::parse(R"(["a", null])")}});
       },
       R"(filter on "name": expected strings in array)"},
      {"date without time",
       [&] {
         // The same bare date is accepted inside an "in" list, where timestamps are not parsed.
         return search("users", {{"created_at", "gte", json("2024-05-01")}});
       },
       R"(filter on "created_at": invalid RFC3339 timestamp "2024-05-01": parsing time "2024-05-01": expected "T" after the date)"},
      {"timestamp not a string",
       [&] {
         return search("users", {{"created_at", "gte", json(5)}});
       },
       R"(filter on "created_at": expected an RFC3339 timestamp string)"},
      {"unsupported operator",
       [&] {
         // The value 1 suits the column, so coercion succeeds and the operator is what fails.
         return search("users", {{"age", "like", json(1)}});
       },
       R"(operator "like" is not supported)"},
      {"operator names are exact",
       [&] {
         return search("users", {{"age", "EQ", json(1)}});
       },
       R"(operator "EQ" is not supported)"},
      {"bad value beats bad operator",
       [&] {
         // Two faults at once: "x" is no number and "like" is no operator. Coercion runs before
         // Validate, so the value is reported.
         return search("users", {{"age", "like", json("x")}});
       },
       R"(filter on "age": expected a number)"},
      {"negative offset", [&] { return search("users", {}, 10, -1); }, "offset must not be negative"},
      {"order by masked",
       [&] {
         return search("users", {}, 0, 0, {{"ssn", false}});
       },
       R"(column "ssn" is restricted by policy)"},
      {"plain search ordered by value",
       [&] {
         // Without an aggregate there is no computed value, and "users" has no column of that
         // name.
         return search("users", {}, 0, 0, {{"value", false}});
       },
       R"(column "value" is not available)"},
      {"sum needs a column", [&] { return aggregate("users", "sum", ""); },
       R"(aggregate function "sum" requires a column)"},
      {"functions are exact", [&] { return aggregate("users", "COUNT", ""); },
       R"(aggregate function "COUNT" is not supported)"},
      {"unknown function", [&] { return aggregate("users", "median", "age"); },
       R"(aggregate function "median" is not supported)"},
      {"aggregate column masked", [&] { return aggregate("users", "max", "ssn"); },
       R"(column "ssn" is restricted by policy)"},
      {"group by missing",
       [&] {
         // The first group-by name is valid, which proves that the check goes past the first
         // entry.
         return aggregate("users", "count", "", {"active", "zz"});
       },
       R"(column "zz" is not available)"},
      {"group by masked",
       [&] {
         return aggregate("users", "count", "", {"active", "ssn"});
       },
       R"(column "ssn" is restricted by policy)"},
      {"group by masked key", [&] { return aggregate("secrets", "count", "", {"k"}); },
       R"(column "k" is restricted by policy)"},
      {"group by masked before filters",
       [&] {
         // "old" would fail coercion for the integer column, but grouping is checked before
         // filters are built.
         return aggregate("users", "count", "", {"ssn"}, {}, {{"age", "gt", json("old")}});
       },
       R"(column "ssn" is restricted by policy)"},
      {"aggregate column before group by", [&] { return aggregate("users", "avg", "zz", {"ssn"}); },
       R"(column "zz" is not available)"},
      {"aggregate order by missing",
       [&] {
         return aggregate("users", "count", "", {}, {{"total", false}});
       },
       R"(column "total" is not available)"},
      {"missing key column", [&] { return get("pairs", R"({"a": 1})"); }, R"(missing required primary key column "b")"},
      {"key type", [&] { return get("pairs", R"({"a": "1", "b": "x"})"); },
       R"(primary key column "a": expected a number)"},
      {"masked key column", [&] { return get("secrets", R"({"k": 1})"); }, R"(column "k" is restricted by policy)"},
      {"key of unknown table", [&] { return get("nope", "{}"); }, R"(table "nope" does not exist)"},
  };
  // The case name is printed on failure because the message alone may be shared by several cases.
  for (const auto& c : cases) {
    auto plan = c.build();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.want) << c.name;
  }
  // Counterparts of the failing order terms above: "metrics" owns a column called value, and an
  // aggregate on "users" accepts the name without one.
  EXPECT_TRUE(search("metrics", {}, 0, 0, {{"value", true}})) << "a real column named value";
  EXPECT_TRUE(aggregate("users", "count", "", {}, {{"value", false}}));
}

// Calls Validate on hand-made plans, since the builders would stop many of these faults earlier.
// Its message for an unknown column also names the table, unlike the builders' message.
TEST_F(ReadPlans, ValidateUsesItsOwnWordingAndOrder) {
  struct Case {
    std::string name;
    QueryPlan plan;
    std::string want;
  };
  // Several plans hold two faults. The bogus operator of the first filter wins over the unknown
  // column of the second, so filters are checked one at a time; likewise a bad order term beats a
  // bad aggregate, and a bad aggregate beats offset -1.
  const Case cases[] = {
      {"exposure before existence", {.Table = "ghost"}, R"(table "ghost" is not available)"},
      {"select column missing",
       {.Table = "users", .Columns = {"id", "zz"}},
       R"(column "zz" is not available on table "users")"},
      {"select column masked", {.Table = "users", .Columns = {"ssn"}}, R"(column "ssn" is restricted by policy)"},
      {"filter column before operator",
       {.Table = "users", .Filters = {{"id", "bogus", Value(1)}, {"zz", "eq", Value(1)}}},
       R"(operator "bogus" is not supported)"},
      {"order column",
       {.Table = "users", .OrderBy = {{"zz", false}}},
       R"(column "zz" is not available on table "users")"},
      {"order by value without aggregate",
       {.Table = "users", .OrderBy = {{"value", false}}},
       R"(column "value" is not available on table "users")"},
      {"order checked before aggregate",
       {.Table = "users", .OrderBy = {{"zz", false}}, .Agg = Aggregate{"bogus", "", {}}},
       R"(column "zz" is not available on table "users")"},
      {"group by",
       {.Table = "users", .Agg = Aggregate{"count", "", {"zz"}}},
       R"(column "zz" is not available on table "users")"},
      {"group by masked",
       {.Table = "users", .Agg = Aggregate{"count", "", {"active", "ssn"}}},
       R"(column "ssn" is restricted by policy)"},
      {"aggregate column",
       {.Table = "users", .Agg = Aggregate{"min", "zz", {}}},
       R"(column "zz" is not available on table "users")"},
      {"aggregate before offset",
       {.Table = "users", .Offset = -1, .Agg = Aggregate{"sum", "", {}}},
       R"(aggregate function "sum" requires a column)"},
      {"offset", {.Table = "users", .Offset = -3}, "offset must not be negative"},
  };
  // Copied per case because Validate takes a mutable plan and the table is const.
  for (auto c : cases) {
    auto st = Validate(c.plan, model_, engine_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // A policy entry for a relation the model lacks: exposure passes, existence fails.
  policy::Engine ghost(*config::DecodePolicyYAML("tables: {ghost: {expose: true}}"), model_);
  // The fixture's engine refuses this same plan with "is not available"; only with an engine that
  // exposes the name does the existence check get its turn.
  QueryPlan plan{.Table = "ghost"};
  auto st = Validate(plan, model_, ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(table "ghost" does not exist)");
}

}  // namespace
}  // namespace velmo::query
