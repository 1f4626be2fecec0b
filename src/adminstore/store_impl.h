// The admin store over either engine: every statement is written once with `?` placeholders
// and rebound for the dialect. No operation uses a transaction; operations made of several
// statements run them one after the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adminstore/db_impl.h"

namespace velmo::adminstore {

// The current time as stored: RFC 3339 in UTC, fraction trailing zeros dropped, zone Z.
std::string nowUTC();
// A stored timestamp; the zero time when it is NULL or does not parse.
Time storedTime(const std::optional<std::string>& text);
// A stored boolean ("1"/"0", "t"/"f", "true"/"false").
Result<bool> storedBool(const std::optional<std::string>& text);
// "<what> %q does not exist" with ErrorKind::kNotFound.
Error notExist(std::string_view what, std::string_view name);

// Holds no lock of its own. Concurrent calls depend on the DB behind it: SQLiteDB runs them one at
// a time under its mutex, while PostgresDB gives each statement a pooled connection. Failures come
// back as Result or Status values with the operation's context added to the engine's message.
class SQLStore : public Store {
 public:
  // Takes ownership of db, which must not be null because the methods and the destructor use it
  // unchecked. dialect is copied, so the view need not outlive the call, but it must name the
  // engine behind db or rebind will write placeholders for the wrong one.
  SQLStore(std::unique_ptr<DB> db, std::string_view dialect) : db_(std::move(db)), dialect_(dialect) {}
  // Also runs after an explicit Close, so a DB implementation has to accept being closed twice.
  ~SQLStore() override { db_->Close(); }

  Status Close() override;
  Result<bool> IsEmpty(const Context& ctx) override;

  // Replaces the connector's whole stored policy; nothing is merged with the previous one.
  Status SetConnectorPolicy(const Context& ctx, const std::string& connector, const config::Policy& policy) override;
  // An empty optional means that no policy has been stored, which is different from a stored
  // policy that exposes nothing.
  Result<std::optional<config::Policy>> ConnectorPolicy(const Context& ctx, const std::string& connector) override;
  Result<std::map<std::string, config::Policy>> ListConnectorPolicies(const Context& ctx) override;

  Status CreateRole(const Context& ctx, const std::string& name, const std::string& description,
                    bool readOnly) override;
  Status DeleteRole(const Context& ctx, const std::string& name) override;
  Status SetRoleReadOnly(const Context& ctx, const std::string& name, bool readOnly) override;
  Status SetRoleReports(const Context& ctx, const std::string& name, ReportsAccess access) override;
  // Fails with kNotFound for an unknown name, so a successful result always holds a role.
  Result<Role> GetRole(const Context& ctx, const std::string& name) override;
  Result<std::vector<Role>> ListRoles(const Context& ctx) override;

  Status GrantTable(const Context& ctx, const std::string& role, const std::string& connector,
                    const std::string& table) override;
  Status RevokeTable(const Context& ctx, const std::string& role, const std::string& connector,
                     const std::string& table) override;
  Status GrantProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                        const std::string& procedure) override;
  Status RevokeProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                         const std::string& procedure) override;
  Status SetTablePermission(const Context& ctx, const std::string& role, const std::string& connector,
                            const std::string& table, const config::TableVerbs& verbs) override;

  Status CreateIdentity(const Context& ctx, const std::string& name, const std::string& kind) override;
  Status SetIdentityEnabled(const Context& ctx, const std::string& name, bool enabled) override;
  Status DeleteIdentity(const Context& ctx, const std::string& name) override;
  Result<std::vector<Identity>> ListIdentities(const Context& ctx) override;
  // An unknown name gives an empty optional, not an error.
  Result<std::optional<Identity>> FindIdentity(const Context& ctx, const std::string& name) override;
  Result<ReportsGrant> IdentityReports(const Context& ctx, const std::string& identity) override;
  // Replaces any role the identity already had; the role must exist.
  Status BindRole(const Context& ctx, const std::string& identity, const std::string& role) override;
  Status UnbindRole(const Context& ctx, const std::string& identity) override;

  Status CreateAPIKey(const Context& ctx, const std::string& identity, const std::string& hash,
                      const std::string& label) override;
  // Takes the stored hash, not the key itself. Revoking is not repeatable: the second call for the
  // same hash fails with kNotFound.
  Status RevokeAPIKey(const Context& ctx, const std::string& hash) override;
  Result<std::vector<APIKey>> ListAPIKeys(const Context& ctx) override;
  // A name is returned only for a key that is not revoked and whose identity is enabled, so
  // callers need no further check of either.
  Result<std::optional<std::string>> APIKeyIdentity(const Context& ctx, const std::string& hash) override;

  Result<int64_t> IdentityPolicyVersion(const Context& ctx) override;
  Result<std::map<std::string, config::IdentityPolicy>> ConnectorIdentityPolicies(
      const Context& ctx, const std::string& connector) override;
  Result<std::map<std::string, config::IdentityPolicy>> ConnectorRolePolicies(const Context& ctx,
                                                                              const std::string& connector) override;

 private:
  // Only declared here: grant takes it by reference, for which an incomplete type is enough, so
  // its definition can stay out of this header.
  struct GrantKind;
  Status grant(const Context& ctx, const GrantKind& kind, const std::string& role, const std::string& connector,
               const std::string& name);
  // Returns the number of affected rows, which callers compare with 0 to find out that the named
  // row does not exist. sql must use `?` placeholders, with params in the same order.
  Result<int64_t> exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // Rows hold optional text by column position, so a change to a SELECT list must be matched by
  // the indexes that read it. An empty vector means that nothing matched and is not an error.
  Result<std::vector<Row>> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  // The connector's stored policy, or "connector %q has no policy set yet — ...".
  Result<config::Policy> requirePolicy(const Context& ctx, const std::string& connector);
  Result<std::vector<std::string>> names(const Context& ctx, std::string_view sql, const std::vector<Param>& params);
  Result<config::IdentityPolicy> identityPolicy(const Context& ctx, const std::string& role, bool readOnly,
                                                const std::string& connector);

  // Stays set after Close, so methods called later can still use the pointer.
  std::unique_ptr<DB> db_;
  // Passed to rebind for each statement.
  std::string dialect_;
};

}  // namespace velmo::adminstore
