/*
 * Runs the mutation builders, the plan validator and pkFilters against a small in-memory schema
 * and policy. The fixture's helpers turn JSON text into arguments and pass them to the matching
 * builder along with the shared model and engine. Successful builds are compared as whole plans,
 * failures by their exact message. Several inputs break two rules at once, which pins down the
 * check that must come first, so reordering checks in the builders or the validator shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "query/build.h"
#include "query/test_util.h"

namespace velmo::query {
namespace {

using json = nlohmann::json;

// The columns of users that policy leaves visible: ssn is masked and therefore absent. Plans are
// compared element by element, so the names must stay in schema order.
const std::vector<std::string> kUserColumns = {"id",    "name",   "email",      "age",
                                               "score", "active", "created_at", "deleted_at"};

// Malformed JSON makes parse throw, so a typo in a case ends the test with an exception rather
// than with a builder error.
Arguments args(const std::string& text) { return json::parse(text).get<Arguments>(); }

class MutationPlans : public ::testing::Test {
 protected:
  Result<MutationPlan> create(std::string_view table, const std::string& values) {
    return BuildCreate(model_, engine_, table, args(values));
  }
  // Keys come before values. Both are strings, so swapping them still compiles.
  Result<MutationPlan> update(std::string_view table, const std::string& keys, const std::string& values) {
    return BuildUpdateByPK(model_, engine_, table, args(keys), args(values));
  }
  Result<MutationPlan> softDelete(std::string_view table, const std::string& keys) {
    return BuildSoftDeleteByPK(model_, engine_, table, args(keys));
  }

  // The engine is built from its own TestModel() call, so a test that altered model_ would not
  // alter the schema the engine was given.
  schema::SchemaModel model_ = TestModel();
  policy::Engine engine_ = TestEngine();
};

TEST_F(MutationPlans, BuiltPlans) {
  // The builders run while the array is being filled, before the loop starts. Fields left out of
  // want keep their defaults, so a create case also asserts no filters, a ceiling of 0 and no soft
  // delete column.
  struct Case {
    std::string name;
    Result<MutationPlan> got;
    MutationPlan want;
  };
  // The age -2.9 is cut toward zero to -2, not rounded to -3. The update policy of users sets no
  // ceiling, yet the plan expects 1; the builder copies the section's number as it is, so that 1
  // is already in the section it receives. The pairs update passes b before a, but its filters
  // follow the key order a, b, and its ceiling of 50 and returning list come straight from the
  // policy.
  const Case cases[] = {
      {"create coerces values and keeps null",
       create("users", R"({"name": "Ann", "age": -2.9, "active": true, "email": null,
                           "created_at": "2024-05-01T10:00:00Z"})"),
       {.Table = "users",
        .Op = "create",
        .Values = {{"name", "Ann"},
                   {"age", int64_t{-2}},
                   {"active", true},
                   {"email", nullptr},
                   {"created_at", *parseRFC3339("2024-05-01T10:00:00Z")}},
        .Returning = kUserColumns}},
      {"required column given as null counts as present",
       create("users", R"({"name": null})"),
       {.Table = "users", .Op = "create", .Values = {{"name", nullptr}}, .Returning = kUserColumns}},
      {"update ceiling 0 becomes 1",
       update("users", R"({"id": 3})", R"({"age": 40})"),
       {.Table = "users",
        .Op = "update_by_pk",
        .Values = {{"age", int64_t{40}}},
        .Filters = {{"id", "eq", Value(int64_t{3})}},
        .Returning = kUserColumns,
        .MaxAffectedRows = 1}},
      {"update with a two-column key, own returning and ceiling",
       update("pairs", R"({"b": "x", "a": 1, "note": "key values for other columns are ignored"})", R"({"note": "n"})"),
       {.Table = "pairs",
        .Op = "update_by_pk",
        .Values = {{"note", "n"}},
        .Filters = {{"a", "eq", Value(int64_t{1})}, {"b", "eq", Value("x")}},
        .Returning = {"note"},
        .MaxAffectedRows = 50}},
      {"masked key still identifies the row",
       update("secrets", R"({"k": 9})", R"({"v": "x"})"),
       {.Table = "secrets",
        .Op = "update_by_pk",
        .Values = {{"v", "x"}},
        .Filters = {{"k", "eq", Value(int64_t{9})}},
        .Returning = {"v"},
        .MaxAffectedRows = 1}},
      {"soft delete",
       softDelete("users", R"({"id": 3})"),
       {.Table = "users",
        .Op = "soft_delete_by_pk",
        .Filters = {{"id", "eq", Value(int64_t{3})}},
        .Returning = kUserColumns,
        .MaxAffectedRows = 1,
        .SoftDeleteColumn = "deleted_at"}},
      {"soft delete with own returning",
       softDelete("pairs", R"({"a": 1, "b": "x"})"),
       {.Table = "pairs",
        .Op = "soft_delete_by_pk",
        .Filters = {{"a", "eq", Value(int64_t{1})}, {"b", "eq", Value("x")}},
        .Returning = {"a"},
        .MaxAffectedRows = 1,
        .SoftDeleteColumn = "note"}},
  };
  for (const auto& c : cases) {
    // A failed build has no plan to dereference, so this must be an ASSERT; it also skips the
    // remaining cases. A mere mismatch below lets the loop go on.
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST_F(MutationPlans, BuilderErrorsInOrderOfChecks) {
  using Build = std::function<Result<MutationPlan>()>;
  // Each build is kept as a callable and runs inside the loop, next to the check of its message.
  struct Case {
    std::string name;
    Build build;
    std::string want;
  };
  // Cases with two faults show the order. In {"zz": 1, "age": "x"} age sorts before zz, so the
  // type error wins over the unwritable column. For pairs, empty values are reported before the
  // missing key column b. For notes, a missing id is reported before the disabled delete. The
  // hidden and notes cases otherwise send allowed, well-typed values, so that they get past
  // coercion and fail only in the final validation.
  const Case cases[] = {
      {"unknown table", [&] { return create("nope", R"({"x": 1})"); }, R"(table "nope" does not exist)"},
      {"not writable before type check", [&] { return create("users", R"({"name": "a", "ssn": 5})"); },
       R"(column "ssn" is not writable)"},
      {"unknown column is not writable", [&] { return create("users", R"({"name": "a", "zz": 1})"); },
       R"(column "zz" is not writable)"},
      {"value type", [&] { return create("users", R"({"name": "a", "age": "2"})"); },
       R"(column "age": expected a number)"},
      {"timestamp value", [&] { return create("users", R"({"name": "a", "created_at": "2024-05-01"})"); },
       R"(column "created_at": invalid RFC3339 timestamp "2024-05-01": parsing time "2024-05-01": expected "T" after the date)"},
      {"columns visited in name order", [&] { return create("users", R"({"zz": 1, "age": "x"})"); },
       R"(column "age": expected a number)"},
      {"missing required column", [&] { return create("users", R"({"email": "a@b"})"); },
       R"(missing required column "name")"},
      {"create without values", [&] { return create("metrics", "{}"); }, "at least one column value is required"},
      {"create disabled", [&] { return create("notes", R"({"body": "x"})"); },
       R"(create is not available for table "notes")"},
      {"create on hidden table", [&] { return create("hidden", R"({"x": "a"})"); },
       R"(table "hidden" is not available)"},
      {"update without values", [&] { return update("users", R"({"id": 1})", "{}"); },
       "at least one column value is required"},
      {"update values before key", [&] { return update("pairs", R"({"a": 1})", "{}"); },
       "at least one column value is required"},
      {"update missing key column", [&] { return update("pairs", R"({"a": 1})", R"({"note": "n"})"); },
       R"(missing required primary key column "b")"},
      {"update key type", [&] { return update("pairs", R"({"a": "1", "b": "x"})", R"({"note": "n"})"); },
       R"(primary key column "a": expected a number)"},
      {"update key null", [&] { return update("users", R"({"id": null})", R"({"age": 1})"); },
       R"(primary key column "id": expected a number)"},
      {"update not writable", [&] { return update("users", R"({"id": 1})", R"({"active": true})"); },
       R"(column "active" is not writable)"},
      {"update disabled", [&] { return update("notes", R"({"id": 1})", R"({"body": "x"})"); },
       R"(update is not available for table "notes")"},
      {"delete key before section", [&] { return softDelete("notes", "{}"); },
       R"(missing required primary key column "id")"},
      {"delete disabled", [&] { return softDelete("notes", R"({"id": 1})"); },
       R"(delete is not available for table "notes")"},
      {"delete without primary key", [&] { return softDelete("metrics", R"({"id": 1})"); },
       R"(table "metrics" has no primary key)"},
      {"delete on table without policy", [&] { return softDelete("unlisted", R"({"id": 1})"); },
       R"(table "unlisted" is not available)"},
  };
  for (const auto& c : cases) {
    auto plan = c.build();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.want) << c.name;
  }
}

TEST_F(MutationPlans, AllowedColumnMissingFromTheRelation) {
  // Policies are validated against the schema before an engine exists; the builder still
  // refuses a column that the relation lacks.
  policy::Engine loose(*config::DecodePolicyYAML("tables: {users: {expose: true, mutations: {create: {enabled: true, "
                                                 "allowed_columns: [name, ghost]}}}}"),
                       model_);
  // Here ghost is on the allowed list, so it passes the writable test and reaches the schema
  // lookup. With the fixture's engine an unknown name stops earlier, as not writable.
  auto plan = BuildCreate(model_, loose, "users", args(R"({"ghost": 1})"));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), R"(column "ghost" does not exist)");
}

// The plans are written by hand because the builders would refuse or never produce most of these
// shapes.
TEST_F(MutationPlans, ValidateMutationOrderAndMessages) {
  const std::vector<Filter> userKey = {{"id", "eq", Value(1)}};
  struct Case {
    std::string name;
    MutationPlan plan;
    std::string want;
  };
  // Each plan is sound up to the check it targets. The negative ceiling is tested last by the
  // validator, so its plan is a complete create with a visible column. The plan for ghost also
  // lacks values, and the bare soft delete lacks both filters and column, which fixes the order of
  // those checks. Two filters on a match the two-column key of pairs in number, so only the search
  // by name notices that b is absent.
  const Case cases[] = {
      {"existence before exposure", {.Table = "ghost", .Op = "create"}, R"(table "ghost" does not exist)"},
      {"exposure", {.Table = "hidden", .Op = "create", .Values = {{"x", "a"}}}, R"(table "hidden" is not available)"},
      {"masked value",
       {.Table = "users", .Op = "create", .Values = {{"name", "a"}, {"ssn", "x"}}},
       R"(column "ssn" is restricted by policy)"},
      {"missing value column",
       {.Table = "users", .Op = "create", .Values = {{"zz", 1}}},
       R"(column "zz" is not available on table "users")"},
      {"filter column",
       {.Table = "users", .Op = "update_by_pk", .Values = {{"age", 1}}, .Filters = {{"zz", "eq", Value(1)}}},
       R"(column "zz" does not exist on table "users")"},
      {"filter operator",
       {.Table = "users", .Op = "update_by_pk", .Values = {{"age", 1}}, .Filters = {{"id", "gt", Value(1)}}},
       R"(mutation filter operator "gt" is not supported)"},
      {"returning masked",
       {.Table = "users", .Op = "create", .Values = {{"name", "a"}}, .Returning = {"id", "ssn"}},
       R"(column "ssn" is restricted by policy)"},
      {"returning missing",
       {.Table = "users", .Op = "create", .Values = {{"name", "a"}}, .Returning = {"zz"}},
       R"(column "zz" is not available on table "users")"},
      {"unknown op",
       {.Table = "users", .Op = "delete", .Filters = userKey},
       R"(mutation op "delete" is not supported)"},
      {"update without filters",
       {.Table = "users", .Op = "update_by_pk", .Values = {{"age", 1}}},
       "mutation requires every primary key column"},
      {"update with extra filter",
       {.Table = "users",
        .Op = "update_by_pk",
        .Values = {{"age", 1}},
        .Filters = {{"id", "eq", Value(1)}, {"age", "eq", Value(1)}}},
       "mutation requires every primary key column"},
      {"update naming one key column twice",
       {.Table = "pairs",
        .Op = "update_by_pk",
        .Values = {{"note", "n"}},
        .Filters = {{"a", "eq", Value(1)}, {"a", "eq", Value(2)}}},
       R"(mutation requires primary key column "b")"},
      {"update with no values",
       {.Table = "users", .Op = "update_by_pk", .Filters = userKey},
       "at least one column value is required"},
      {"soft delete without column",
       {.Table = "users", .Op = "soft_delete_by_pk", .Filters = userKey},
       "soft delete column is required"},
      {"soft delete column missing",
       {.Table = "users", .Op = "soft_delete_by_pk", .Filters = userKey, .SoftDeleteColumn = "gone"},
       R"(column "gone" does not exist on table "users")"},
      {"soft delete on keyless relation",
       {.Table = "metrics", .Op = "soft_delete_by_pk", .SoftDeleteColumn = "id"},
       R"(table "metrics" has no primary key)"},
      {"key coverage before soft delete column",
       {.Table = "users", .Op = "soft_delete_by_pk"},
       "mutation requires every primary key column"},
      {"negative ceiling",
       {.Table = "users", .Op = "create", .Values = {{"name", "a"}}, .MaxAffectedRows = -1},
       "max affected rows must not be negative"},
  };
  for (const auto& c : cases) {
    auto st = ValidateMutation(c.plan, model_, engine_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // A masked key column in the filters is fine: visibility is not required there.
  MutationPlan masked{
      .Table = "secrets", .Op = "soft_delete_by_pk", .Filters = {{"k", "eq", Value(1)}}, .SoftDeleteColumn = "v"};
  // Returning is left empty on purpose: listing k there would be refused, since returned columns
  // must be visible while filter columns need only exist.
  EXPECT_TRUE(ValidateMutation(masked, model_, engine_));
}

TEST_F(MutationPlans, PkFiltersOnTheirOwn) {
  const schema::Table& pairs = *model_.FindTable("pairs");
  // The fraction in 2.5 is dropped to give the integer key 2, and x is ignored because it is not
  // part of the key.
  auto f = pkFilters(pairs, args(R"({"a": 2.5, "b": "k", "x": 0})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, (std::vector<Filter>{{"a", "eq", Value(int64_t{2})}, {"b", "eq", Value("k")}}));

  // The key names a column that the table does not define, a state the fixture's schema never has.
  // The id column keeps the default type, and "1" must coerce under it for the loop to get as far
  // as gone.
  schema::Table broken{.Name = "broken", .Columns = {{.Name = "id"}}, .PrimaryKey = {"id", "gone"}};
  // A value for gone is supplied so that the missing-value check passes and the column lookup is
  // what fails.
  auto g = pkFilters(broken, args(R"({"id": "1", "gone": 1})"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), R"(primary key column "gone" does not exist)");
}

}  // namespace
}  // namespace velmo::query
