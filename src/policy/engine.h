// The policy engine of one connector: every question about what the connector exposes and what
// a calling identity may do there.
//
// An Engine combines the connector's policy (defaults already applied by whoever stored it), its
// introspected schema model and the identity policies of the identities that a role restricts.
// It is built once when the connector is set up (constructor, then WithIdentities once) and is
// read-only afterwards, so any number of threads may query one engine without locking.
//
// Relation, column, procedure and identity names are compared exactly (case-sensitive).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "config/policy.h"
#include "schema/schema.h"

namespace velmo::policy {

// Mutation verbs as IdentityCanMutate takes them.
inline constexpr std::string_view kVerbCreate = "create";
inline constexpr std::string_view kVerbUpdate = "update";
inline constexpr std::string_view kVerbDelete = "delete";

// Who is calling, as the engine judges them. Holds views: the strings must outlive it.
struct Caller {
  Caller() = default;
  Caller(std::string_view identity) : Identity(identity) {}    // NOLINT(google-explicit-constructor)
  Caller(const std::string& identity) : Identity(identity) {}  // NOLINT(google-explicit-constructor)
  Caller(const char* identity) : Identity(identity) {}         // NOLINT(google-explicit-constructor)
  Caller(std::string_view identity, std::optional<std::string_view> role) : Identity(identity), Role(role) {}

  std::string_view Identity;  // empty: nobody signed in (authentication off)
  // Set for a caller that is not an identity of the admin store (an OpenID Connect subject that
  // auth.oidc.unknown_subjects maps): it acts under this role, or unrestricted when empty. Its
  // Identity then names it in the audit only and never selects an identity's restrictions.
  std::optional<std::string_view> Role;
};

class Engine {
 public:
  // An engine with no identity map: nobody is restricted.
  Engine(config::Policy policy, schema::SchemaModel model);

  // Sets the identity map (identity name -> restrictions). Call once, before sharing the engine.
  Engine& WithIdentities(const std::map<std::string, config::IdentityPolicy>& identities);
  // Sets the role map (role name -> restrictions) for callers that act under a role. A caller
  // under a role the map lacks may do nothing. Call once, before sharing the engine.
  Engine& WithRoles(const std::map<std::string, config::IdentityPolicy>& roles);

  const config::Policy& Policy() const { return policy_; }
  const schema::SchemaModel& Model() const { return model_; }

  // The relation's policy entry, or null when it has none.
  const config::TablePolicy* tablePolicy(std::string_view table) const;
  bool IsExposed(std::string_view table) const;
  bool IsProcedureExposed(std::string_view name) const;
  // The procedure's entry, or an empty one (not exposed, no parameters) when absent.
  config::ProcedurePolicy ProcedurePolicy(std::string_view name) const;
  // The relation's max_rows when greater than 0, else the policy's default_max_rows.
  int64_t MaxRows(std::string_view table) const;
  Duration QueryTimeout() const { return policy_.QueryTimeout; }

  // The relation's mask_columns as a set (empty when the relation has no entry).
  const std::set<std::string, std::less<>>& maskedSet(std::string_view table) const;
  bool IsMasked(std::string_view table, std::string_view column) const;
  // The relation's columns in model order without the masked ones; empty when the model lacks
  // the relation. Exposure plays no part.
  std::vector<schema::Column> VisibleColumns(std::string_view table) const;
  // Model relations (procedures) whose entry has expose true, sorted by name in byte order.
  std::vector<schema::Table> ExposedTables() const;
  std::vector<schema::Procedure> ExposedProcedures() const;

  // The create section as stored (an empty one when the relation has no entry).
  config::CreatePolicy CreatePolicy(std::string_view table) const;
  // The update section with max_affected_rows 0 made 1 and require_pk always true.
  config::UpdatePolicy UpdatePolicy(std::string_view table) const;
  // The delete section with an empty mode made "soft", max_affected_rows 0 made 1 and
  // require_pk always true.
  config::DeletePolicy DeletePolicy(std::string_view table) const;
  // The relation is exposed and the section is enabled.
  bool CanCreate(std::string_view table) const;
  bool CanUpdate(std::string_view table) const;
  bool CanDelete(std::string_view table) const;

  // Identity questions. The empty identity (no authentication) and an identity without an entry
  // are unrestricted; a caller under a role has that role's restrictions.
  bool IdentityAllowed(const Caller& caller, std::string_view table) const;
  bool ProcedureIdentityAllowed(const Caller& caller, std::string_view procedure) const;
  bool IdentityReadOnly(const Caller& caller) const;
  // verb is "create", "update" or "delete"; any other verb is allowed unless the identity is
  // read-only. Does not look at AllowedTables: callers ask IdentityAllowed first.
  bool IdentityCanMutate(const Caller& caller, std::string_view table, std::string_view verb) const;

 private:
  const config::IdentityPolicy* identity(const Caller& caller) const;

  config::Policy policy_;
  schema::SchemaModel model_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> masks_;
  std::map<std::string, config::IdentityPolicy, std::less<>> identities_;
  std::map<std::string, config::IdentityPolicy, std::less<>> roles_;
};

}  // namespace velmo::policy
