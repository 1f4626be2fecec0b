/*
 * Checks the policy engine's answers about exposure, row caps, masks, mutations and callers.
 * testEngine decodes one YAML policy, pairs it with a hand-built schema model and gives each test
 * an Engine of its own, so identities added in one test cannot reach another. The first three
 * tests query the engine as built; the last two add identities or roles first and then walk a
 * table of callers. The expected values are literals worked out from the YAML, so a change to the
 * fixture has to be carried into the tests.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

namespace velmo::policy {
namespace {

using config::IdentityPolicy;
using config::TableVerbs;

// Works on tables, procedures and columns alike, since all it needs is a Name. Input order is
// kept, so comparing the result with a vector checks the order as well as the members.
std::vector<std::string> names(const auto& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name);
  return out;
}

schema::Table table(std::string name, std::vector<std::string> columns) {
  schema::Table t{.Name = std::move(name)};
  for (auto& c : columns) t.Columns.push_back({.Name = std::move(c)});
  return t;
}

// Relations b, A, a, people (masked ssn, case-mismatched mask), ghost-free model; the policy
// also names a relation the model lacks.
Engine testEngine() {
  schema::SchemaModel m;
  // Neither the model nor the YAML lists these in sorted order, so the sorted lists expected below
  // cannot come from insertion order.
  m.Tables = {table("b", {"id"}), table("A", {"id"}), table("a", {"id"}),
              table("people", {"id", "name", "ssn", "Email"}), table("hidden", {"id"})};
  m.Procedures = {{.Name = "zap"}, {.Name = "Apply"}, {.Name = "off"}};
  auto p = config::DecodePolicyYAML(R"(default_max_rows: 100
query_timeout: 7s
tables:
  b: {expose: true, max_rows: 0}
  A: {expose: true, max_rows: 25}
  a: {expose: true}
  people:
    expose: true
    mask_columns: [ssn, email]
    mutations:
      create: {enabled: true}
      update: {enabled: true, require_pk: false, max_affected_rows: 0}
      delete: {enabled: true, soft_delete_column: id}
  hidden:
    expose: false
    mutations:
      create: {enabled: true}
      update: {enabled: true, max_affected_rows: 25}
      delete: {enabled: true, mode: soft, max_affected_rows: 3}
  not_in_model: {expose: true}
procedures:
  zap: {expose: true, params: [x]}
  Apply: {expose: true}
  off: {expose: false}
  missing: {expose: true}
)");
  EXPECT_TRUE(p) << p.error().message();
  return Engine(*p, m);
}

TEST(Engine, ExposureAndCaps) {
  Engine e = testEngine();
  // Names sort by byte value: "A" (0x41), "a" (0x61), "b", "people". hidden drops out because its
  // expose is false, not_in_model because the model has no such table.
  EXPECT_EQ(names(e.ExposedTables()), (std::vector<std::string>{"A", "a", "b", "people"}));
  // off is in the model but not exposed, and missing is exposed but not in the model, so neither
  // is listed.
  EXPECT_EQ(names(e.ExposedProcedures()), (std::vector<std::string>{"Apply", "zap"}));
  EXPECT_TRUE(e.IsExposed("people"));
  EXPECT_FALSE(e.IsExposed("hidden"));
  EXPECT_FALSE(e.IsExposed("People"));
  EXPECT_FALSE(e.IsExposed("unlisted"));
  EXPECT_TRUE(e.IsProcedureExposed("zap"));
  EXPECT_FALSE(e.IsProcedureExposed("off"));
  EXPECT_FALSE(e.IsProcedureExposed("ZAP"));
  EXPECT_EQ(e.ProcedurePolicy("zap").Params, (std::vector<std::string>{"x"}));
  // An unknown procedure yields a default policy object, whereas tablePolicy yields a null pointer
  // for an unknown table and has to be checked before use.
  EXPECT_EQ(e.ProcedurePolicy("nope"), config::ProcedurePolicy{});
  EXPECT_EQ(e.MaxRows("A"), 25);
  // max_rows: 0 counts as unset: b falls back to default_max_rows, 100, just like a table the
  // policy does not name.
  EXPECT_EQ(e.MaxRows("b"), 100);
  EXPECT_EQ(e.MaxRows("unlisted"), 100);
  EXPECT_EQ(e.QueryTimeout(), std::chrono::seconds(7));
  ASSERT_NE(e.tablePolicy("people"), nullptr);
  EXPECT_EQ(e.tablePolicy("nope"), nullptr);
}

TEST(Engine, MasksAndVisibleColumns) {
  Engine e = testEngine();
  // Masks compare exactly: "email" does not mask "Email".
  EXPECT_EQ(names(e.VisibleColumns("people")), (std::vector<std::string>{"id", "name", "Email"}));
  EXPECT_TRUE(e.IsMasked("people", "ssn"));
  EXPECT_FALSE(e.IsMasked("people", "Email"));
  EXPECT_FALSE(e.IsMasked("a", "id"));
  // Exposed by the policy but without columns in the model: the answer is an empty list, not an
  // error.
  EXPECT_TRUE(e.VisibleColumns("not_in_model").empty());
  // VisibleColumns does not look at exposure. hidden is not exposed and still returns its column,
  // so a caller has to ask IsExposed separately.
  EXPECT_EQ(names(e.VisibleColumns("hidden")), (std::vector<std::string>{"id"}));
  EXPECT_TRUE(e.maskedSet("unlisted").empty());
}

TEST(Engine, MutationSectionsWithEffectiveValues) {
  Engine e = testEngine();
  // The YAML gives people max_affected_rows: 0 and require_pk: false, yet the effective values are
  // 1 and true.
  EXPECT_EQ(e.UpdatePolicy("people").MaxAffectedRows, 1);
  EXPECT_TRUE(e.UpdatePolicy("people").RequirePK);
  // A cap above zero is kept as written, and the section can be read even though hidden is not
  // exposed.
  EXPECT_EQ(e.UpdatePolicy("hidden").MaxAffectedRows, 25);
  // The YAML sets no mode here; naming soft_delete_column is enough to make the mode soft.
  EXPECT_EQ(e.DeletePolicy("people").Mode, "soft");
  EXPECT_EQ(e.DeletePolicy("people").MaxAffectedRows, 1);
  EXPECT_TRUE(e.DeletePolicy("people").RequirePK);
  EXPECT_EQ(e.DeletePolicy("hidden").MaxAffectedRows, 3);
  EXPECT_EQ(e.DeletePolicy("unlisted").MaxAffectedRows, 1);
  EXPECT_TRUE(e.CreatePolicy("people").Enabled);
  EXPECT_FALSE(e.CreatePolicy("unlisted").Enabled);

  struct Case {
    std::string table;
    bool create, update, del;
  };
  // A verb needs both an exposed table and an enabled section: "a" is exposed but has no
  // mutations, so all three are refused.
  const Case cases[] = {
      {"people", true, true, true},
      {"hidden", false, false, false},  // enabled sections of a hidden relation do not count
      {"a", false, false, false},
      {"unlisted", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.CanCreate(c.table), c.create) << c.table;
    EXPECT_EQ(e.CanUpdate(c.table), c.update) << c.table;
    EXPECT_EQ(e.CanDelete(c.table), c.del) << c.table;
  }
}

TEST(Engine, IdentityQuestions) {
  Engine e = testEngine();
  // This changes e in place. An entry with an empty IdentityPolicy is not the same as no entry:
  // nogrants may read nothing, while a name absent from the map is unrestricted.
  e.WithIdentities({
      {"nogrants", IdentityPolicy{}},
      {"disabled", IdentityPolicy{.ReadOnly = true}},
      {"writer", IdentityPolicy{.AllowedTables = {"people", "a"}, .AllowedProcedures = {"zap"}}},
      {"narrow",
       IdentityPolicy{.AllowedTables = {"people", "a"}, .TablePermissions = {{"people", TableVerbs{.Create = true}}}}},
      {"reader", IdentityPolicy{.AllowedTables = {"people"}, .AllowedProcedures = {"zap"}, .ReadOnly = true}},
  });
  struct Case {
    std::string identity;
    std::string table;
    bool allowed;
    bool procAllowed;  // on "zap"
    bool readOnly;
    bool create, update, del;
  };
  // IdentityCanMutate weighs ReadOnly and the table's verbs. narrow has a verbs entry for people
  // with Create alone, so update and delete are refused there; "a" has no entry, so all three
  // verbs pass.
  const Case cases[] = {
      {"", "people", true, true, false, true, true, true},
      {"unbound", "people", true, true, false, true, true, true},
      {"Writer", "people", true, true, false, true, true, true},  // names compare exactly
      {"nogrants", "people", false, false, false, true, true, true},
      {"nogrants", "a", false, false, false, true, true, true},
      {"disabled", "people", false, false, true, false, false, false},
      {"writer", "people", true, true, false, true, true, true},
      {"writer", "b", false, true, false, true, true, true},  // CanMutate ignores AllowedTables
      {"narrow", "people", true, false, false, true, false, false},
      {"narrow", "a", true, false, false, true, true, true},
      {"reader", "people", true, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    std::string at = c.identity + " on " + c.table;
    EXPECT_EQ(e.IdentityAllowed(c.identity, c.table), c.allowed) << at;
    EXPECT_EQ(e.ProcedureIdentityAllowed(c.identity, "zap"), c.procAllowed) << at;
    EXPECT_EQ(e.IdentityReadOnly(c.identity), c.readOnly) << at;
    EXPECT_EQ(e.IdentityCanMutate(c.identity, c.table, kVerbCreate), c.create) << at;
    EXPECT_EQ(e.IdentityCanMutate(c.identity, c.table, kVerbUpdate), c.update) << at;
    EXPECT_EQ(e.IdentityCanMutate(c.identity, c.table, kVerbDelete), c.del) << at;
  }
  // A verb other than create, update and delete is not held back by the table's verbs, but
  // read-only still refuses it.
  EXPECT_TRUE(e.IdentityCanMutate("narrow", "people", "truncate"));
  EXPECT_FALSE(e.IdentityCanMutate("reader", "people", "truncate"));
  EXPECT_FALSE(e.ProcedureIdentityAllowed("writer", "Apply"));
}

// A caller under a role (an OIDC subject the store does not know) has that role's restrictions,
// never those of an identity that happens to share its name; under no role it is unrestricted,
// and under a role the engine does not know it may do nothing.
TEST(Engine, CallersUnderARole) {
  Engine e = testEngine();
  e.WithIdentities({{"alice", IdentityPolicy{.AllowedTables = {"people"}}}});
  e.WithRoles({{"support", IdentityPolicy{.AllowedTables = {"a"}}}});
  // An empty role is not the same as no role: alice without a role keeps her own limits, alice
  // under "" has none.
  struct Case {
    Caller caller;
    bool people, a, readOnly;
  } cases[] = {
      {Caller("alice"), true, false, false},
      {Caller("alice", "support"), false, true, false},
      {Caller("alice", ""), true, true, false},
      {Caller("x", "gone"), false, false, true},
  };
  for (const auto& c : cases) {
    // "-" marks a caller with no role, which keeps it apart from an empty role in the failure
    // text.
    std::string at = std::string(c.caller.Identity) + " under " + std::string(c.caller.Role.value_or("-"));
    EXPECT_EQ(e.IdentityAllowed(c.caller, "people"), c.people) << at;
    EXPECT_EQ(e.IdentityAllowed(c.caller, "a"), c.a) << at;
    EXPECT_EQ(e.IdentityReadOnly(c.caller), c.readOnly) << at;
  }
}

}  // namespace
}  // namespace velmo::policy
