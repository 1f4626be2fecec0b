// The admin store: the persistent home of connector policies, roles, their table and procedure
// grants and per-table mutation permissions, identities and their role bindings, and API key
// hashes. One implementation over SQLite (a single connection) or PostgreSQL (a pool of at most
// 10 connections); short-lived administration commands and a long-running server may share one
// store, and the database engine is what coordinates them.
//
// Missing rows are reported as "role %q does not exist" and the like, with ErrorKind::kNotFound.
// Database errors arrive wrapped in the operation's message with the engine's own text as cause.
// The store logs nothing.
//
// Thread-safety: every operation may be called from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/policy.h"

namespace velmo::adminstore {

// How much of the audit and the reports a role's identities may read: nothing, their own calls
// (and the documentation of the tools they may call), or everything.
enum class ReportsAccess { kNone, kOwn, kAll };
// "none", "own", "all".
std::string_view ReportsAccessName(ReportsAccess access);
// The level named by text; nothing for any other text.
std::optional<ReportsAccess> ParseReportsAccess(std::string_view text);

struct Role {
  std::string Name;
  std::string Description;
  bool ReadOnly = false;
  ReportsAccess Reports = ReportsAccess::kOwn;
  Time CreatedAt{};
  Time UpdatedAt{};  // last change of the read-only flag
};

struct Identity {
  std::string Name;
  std::string Kind;
  bool Enabled = true;
  std::string Role;  // empty when unbound
  Time CreatedAt{};
};

struct APIKey {
  std::string Identity;
  std::string Hash;  // the token itself is never stored
  std::string Label;
  Time CreatedAt{};
  std::optional<Time> RevokedAt;  // absent while active
};

// What a caller may read of the reports, and through which role.
struct ReportsGrant {
  ReportsAccess Access = ReportsAccess::kAll;
  std::string Role;  // empty: no role decides (the identity is unrestricted)
};

// Stored timestamps that do not parse read back as the zero time.
class Store {
 public:
  virtual ~Store() = default;

  // Closes the connections; later operations fail. Idempotent.
  virtual Status Close() = 0;
  // True when there are no roles, identities and connector policies.
  virtual Result<bool> IsEmpty(const Context& ctx) = 0;

  // Connector policies, stored as YAML text. The caller has applied defaults and validated.
  virtual Status SetConnectorPolicy(const Context& ctx, const std::string& connector, const config::Policy& policy) = 0;
  // Nothing when the connector has no stored policy; the stored policy as is otherwise.
  virtual Result<std::optional<config::Policy>> ConnectorPolicy(const Context& ctx, const std::string& connector) = 0;
  virtual Result<std::map<std::string, config::Policy>> ListConnectorPolicies(const Context& ctx) = 0;

  virtual Status CreateRole(const Context& ctx, const std::string& name, const std::string& description,
                            bool readOnly) = 0;
  virtual Status DeleteRole(const Context& ctx, const std::string& name) = 0;
  virtual Status SetRoleReadOnly(const Context& ctx, const std::string& name, bool readOnly) = 0;
  virtual Status SetRoleReports(const Context& ctx, const std::string& name, ReportsAccess access) = 0;
  virtual Result<Role> GetRole(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<Role>> ListRoles(const Context& ctx) = 0;  // by name

  // Grants check the connector's stored policy (the relation or procedure must be exposed) and
  // the role's existence first; granting twice changes nothing. Revocations check nothing.
  virtual Status GrantTable(const Context& ctx, const std::string& role, const std::string& connector,
                            const std::string& table) = 0;
  virtual Status RevokeTable(const Context& ctx, const std::string& role, const std::string& connector,
                             const std::string& table) = 0;
  virtual Status GrantProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                                const std::string& procedure) = 0;
  virtual Status RevokeProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                                 const std::string& procedure) = 0;
  // Sets all three verbs; each requested verb needs that mutation enabled in the policy, and
  // the role needs the table granted.
  virtual Status SetTablePermission(const Context& ctx, const std::string& role, const std::string& connector,
                                    const std::string& table, const config::TableVerbs& verbs) = 0;

  virtual Status CreateIdentity(const Context& ctx, const std::string& name, const std::string& kind) = 0;
  virtual Status SetIdentityEnabled(const Context& ctx, const std::string& name, bool enabled) = 0;
  virtual Status DeleteIdentity(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<Identity>> ListIdentities(const Context& ctx) = 0;  // by name
  // The identity with its binding; nothing when there is no identity of that name.
  virtual Result<std::optional<Identity>> FindIdentity(const Context& ctx, const std::string& name) = 0;
  // What the identity may read of the reports: its role's level when bound, none when disabled,
  // all when unbound or unknown (such an identity is unrestricted everywhere).
  virtual Result<ReportsGrant> IdentityReports(const Context& ctx, const std::string& identity) = 0;
  // Replaces any earlier binding of the identity.
  virtual Status BindRole(const Context& ctx, const std::string& identity, const std::string& role) = 0;
  virtual Status UnbindRole(const Context& ctx, const std::string& identity) = 0;

  virtual Status CreateAPIKey(const Context& ctx, const std::string& identity, const std::string& hash,
                              const std::string& label) = 0;
  virtual Status RevokeAPIKey(const Context& ctx, const std::string& hash) = 0;
  virtual Result<std::vector<APIKey>> ListAPIKeys(const Context& ctx) = 0;  // by creation time
  // The identity of an active key whose identity is enabled; nothing otherwise.
  virtual Result<std::optional<std::string>> APIKeyIdentity(const Context& ctx, const std::string& hash) = 0;

  // A counter that changes with every committed change to roles, grants, table permissions,
  // identities or role bindings, by this process or any other sharing the store. One indexed
  // read of one row: cheap enough to ask before every call that needs identity policies. Only
  // equality is meaningful (a store made anew starts counting again).
  virtual Result<int64_t> IdentityPolicyVersion(const Context& ctx) = 0;
  // One entry per enabled identity bound to a role (its grants on this connector, possibly
  // none) and one that allows nothing (read-only, no grants) per disabled identity.
  virtual Result<std::map<std::string, config::IdentityPolicy>> ConnectorIdentityPolicies(
      const Context& ctx, const std::string& connector) = 0;
  // The grants of every role on this connector (role name -> restrictions), for callers that act
  // under a role without being a stored identity.
  virtual Result<std::map<std::string, config::IdentityPolicy>> ConnectorRolePolicies(const Context& ctx,
                                                                                      const std::string& connector) = 0;
};

// Opens the store: driver "sqlite" with path (its directory is created), or "postgres" with the
// libpq connection string dsn. The schema is created when missing; existing rows stay.
Result<std::unique_ptr<Store>> New(const std::string& driver, const std::string& path, const std::string& dsn);

}  // namespace velmo::adminstore
