// Grants, per-table permissions and the identity policies of one connector.
#include <charconv>

#include "adminstore/store_impl.h"
#include "base/strings.h"

namespace velmo::adminstore {
namespace {

// An identity's role while identity policies are assembled.
struct Binding {
  std::string role;
  // Copied from the role's read_only column, so every identity bound to a role shares its setting.
  bool readOnly = false;
};

}  // namespace

// ConnectorPolicy reports a connector without a policy as a success holding nothing. This turns
// that case into an error, so grant and SetTablePermission can read the policy without testing for
// it again.
Result<config::Policy> SQLStore::requirePolicy(const Context& ctx, const std::string& connector) {
  auto policy = ConnectorPolicy(ctx, connector);
  if (!policy) return Fail(policy.error());
  if (!*policy)
    return Fail("connector {} has no policy set yet \u2014 run `velmo policy apply` first", quote(connector));
  // The first dereference opens the Result, the second the optional policy inside it; both were
  // tested above.
  return std::move(**policy);
}

// What differs between granting a relation and granting a procedure.
struct SQLStore::GrantKind {
  // Goes into both error messages of grant, so it has to read well before a quoted name.
  const char* what;  // "table" or "procedure"
  // A plain function pointer, so the lambdas given here can capture nothing and get the policy and
  // name as arguments.
  bool (*exposed)(const config::Policy& policy, const std::string& name);
  // Must hold three placeholders in the order role, connector, name, because grant binds them that
  // way for both kinds.
  const char* insert;
};

// Shared path of GrantTable and GrantProcedure. The role is looked up first, then the connector's
// policy, then the name in it; the first check that fails decides the message, and nothing is
// written before all three pass.
Status SQLStore::grant(const Context& ctx, const GrantKind& kind, const std::string& role, const std::string& connector,
                       const std::string& name) {
  if (auto r = GetRole(ctx, role); !r) return Fail(r.error());
  auto policy = requirePolicy(ctx, connector);
  if (!policy) return Fail(policy.error());
  // A name the policy lacks and a name listed with Expose off get the same answer.
  if (!kind.exposed(*policy, name))
    return Fail("{} {} is not exposed in connector {}'s policy", kind.what, quote(name), quote(connector));
  // The count of changed rows is ignored: a repeated grant changes none because of ON CONFLICT DO
  // NOTHING, and still succeeds.
  auto r = exec(ctx, kind.insert, {role, connector, name});
  if (!r)
    return Fail(r.error().Wrap(fmt::format("granting {} {} on connector {} to role {}", kind.what, quote(name),
                                           quote(connector), quote(role))));
  return {};
}

Status SQLStore::GrantTable(const Context& ctx, const std::string& role, const std::string& connector,
                            const std::string& table) {
  static const GrantKind kTable = {
      "table",
      [](const config::Policy& p, const std::string& name) {
        auto it = p.Tables.find(name);
        // The end test comes first, so an unlisted table reads as not exposed and the iterator is
        // not dereferenced.
        return it != p.Tables.end() && it->second.Expose;
      },
      "INSERT INTO role_allowed_tables (role_name, connector_id, table_name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING"};
  return grant(ctx, kTable, role, connector, table);
}

Status SQLStore::GrantProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                                const std::string& procedure) {
  static const GrantKind kProcedure = {
      "procedure",
      [](const config::Policy& p, const std::string& name) {
        auto it = p.Procedures.find(name);
        return it != p.Procedures.end() && it->second.Expose;
      },
      "INSERT INTO role_allowed_procedures (role_name, connector_id, procedure_name) VALUES (?, ?, ?) ON CONFLICT DO "
      "NOTHING"};
  return grant(ctx, kProcedure, role, connector, procedure);
}

// Removes the grant and the verbs stored for it. Neither delete looks at its row count, so
// revoking something that was not granted, or naming an unknown role, succeeds.
Status SQLStore::RevokeTable(const Context& ctx, const std::string& role, const std::string& connector,
                             const std::string& table) {
  // Both deletes have their placeholders in this order, so one list serves them both.
  std::vector<Param> key = {role, connector, table};
  auto r =
      exec(ctx, "DELETE FROM role_allowed_tables WHERE role_name = ? AND connector_id = ? AND table_name = ?", key);
  if (!r)
    return Fail(r.error().Wrap(
        fmt::format("revoking table {} on connector {} from role {}", quote(table), quote(connector), quote(role))));
  // SetTablePermission accepts only granted tables, so the verbs go with the grant. If they
  // stayed, granting the table again later would bring the old verbs back.
  r = exec(ctx, "DELETE FROM role_table_permissions WHERE role_name = ? AND connector_id = ? AND table_name = ?", key);
  if (!r)
    return Fail(r.error().Wrap(fmt::format("clearing table permissions for {} on connector {} from role {}",
                                           quote(table), quote(connector), quote(role))));
  return {};
}

// One delete is enough here, since verbs are stored for tables only.
Status SQLStore::RevokeProcedure(const Context& ctx, const std::string& role, const std::string& connector,
                                 const std::string& procedure) {
  auto r =
      exec(ctx, "DELETE FROM role_allowed_procedures WHERE role_name = ? AND connector_id = ? AND procedure_name = ?",
           {role, connector, procedure});
  if (!r)
    return Fail(r.error().Wrap(fmt::format("revoking procedure {} on connector {} from role {}", quote(procedure),
                                           quote(connector), quote(role))));
  return {};
}

// Checks run from policy to verbs to grant, and the row is written only after all of them. Role
// existence has no check of its own: an unknown role has no grant and fails there.
Status SQLStore::SetTablePermission(const Context& ctx, const std::string& role, const std::string& connector,
                                    const std::string& table, const config::TableVerbs& verbs) {
  auto policy = requirePolicy(ctx, connector);
  if (!policy) return Fail(policy.error());
  auto it = policy->Tables.find(table);
  // Only presence counts here; Expose is not read, as GrantTable has already required it for the
  // grant tested below.
  if (it == policy->Tables.end())
    return Fail("table {} is not in connector {}'s policy", quote(table), quote(connector));
  const auto& m = it->second.Mutations;
  // Each pair is the verb asked for and whether the policy enables it. The order must match names
  // below, since one index reads both arrays.
  const std::pair<bool, bool> checks[] = {
      {verbs.Create, m.Create.Enabled}, {verbs.Update, m.Update.Enabled}, {verbs.Delete, m.Delete.Enabled}};
  const char* names[] = {"create", "update", "delete"};
  for (size_t i = 0; i < 3; ++i) {
    // Only a verb that is asked for can fail, so switching verbs off passes whatever the policy
    // says. With create and update both asked for and both disabled, i = 0 fails first and the
    // message names create.
    if (checks[i].first && !checks[i].second)
      return Fail("table {} does not have {} mutations enabled in connector {}'s policy", quote(table), names[i],
                  quote(connector));
  }
  auto count =
      query(ctx, "SELECT count(*) FROM role_allowed_tables WHERE role_name = ? AND connector_id = ? AND table_name = ?",
            {role, connector, table});
  if (!count) return Fail(count.error().Wrap(fmt::format("checking table grant for role {}", quote(role))));
  // count(*) gives one row even when nothing matches, so a missing grant shows up as the text "0",
  // not as an empty result.
  if (count->empty() || count->front()[0].value_or("0") == "0")
    return Fail(
        "role {} must be granted table {} on connector {} before setting table permissions on it \u2014 run "
        "grant-table first",
        quote(role), quote(table), quote(connector));
  // The upsert replaces all three flags together instead of merging them: a stored 1, 1, 0
  // followed by a call with false, true, false leaves 0, 1, 0.
  auto r = exec(ctx,
                "INSERT INTO role_table_permissions (role_name, connector_id, table_name, can_create, can_update, "
                "can_delete)\n"
                "VALUES (?, ?, ?, ?, ?, ?)\n"
                "ON CONFLICT(role_name, connector_id, table_name) DO UPDATE SET\n"
                "can_create = excluded.can_create, can_update = excluded.can_update, can_delete = excluded.can_delete",
                {role, connector, table, verbs.Create, verbs.Update, verbs.Delete});
  if (!r)
    return Fail(r.error().Wrap(fmt::format("setting table permissions for {} on connector {} for role {}", quote(table),
                                           quote(connector), quote(role))));
  return {};
}

// ---- identity policies ----

Result<std::vector<std::string>> SQLStore::names(const Context& ctx, std::string_view sql,
                                                 const std::vector<Param>& params) {
  // Only the first column is read, so the statement must select the name there. Names come back in
  // the order the engine returns them.
  auto rows = query(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    // One NULL fails the whole call, so callers don't get a list with a name silently left out.
    if (!row[0]) return Fail("unexpected NULL name");
    out.push_back(*row[0]);
  }
  return out;
}

// Builds the policy from three queries on the role and connector. Neither is checked for
// existence: without matching rows the result has empty lists and just the readOnly value passed
// in.
Result<config::IdentityPolicy> SQLStore::identityPolicy(const Context& ctx, const std::string& role, bool readOnly,
                                                        const std::string& connector) {
  config::IdentityPolicy p;
  p.ReadOnly = readOnly;
  auto tables = names(ctx, "SELECT table_name FROM role_allowed_tables WHERE role_name = ? AND connector_id = ?",
                      {role, connector});
  if (!tables) return Fail(tables.error().Wrap(fmt::format("reading allowed tables for role {}", quote(role))));
  p.AllowedTables = std::move(*tables);
  auto procs = names(ctx, "SELECT procedure_name FROM role_allowed_procedures WHERE role_name = ? AND connector_id = ?",
                     {role, connector});
  if (!procs) return Fail(procs.error().Wrap(fmt::format("reading allowed procedures for role {}", quote(role))));
  p.AllowedProcedures = std::move(*procs);
  auto perms = query(ctx,
                     "SELECT table_name, can_create, can_update, can_delete FROM role_table_permissions WHERE "
                     "role_name = ? AND connector_id = ?",
                     {role, connector});
  if (!perms) return Fail(perms.error().Wrap(fmt::format("reading table permissions for role {}", quote(role))));
  for (const auto& row : *perms) {
    // The flags arrive as "1"/"0" or "t"/"f" depending on the engine, so they are converted rather
    // than compared as text.
    auto c = storedBool(row[1]), u = storedBool(row[2]), d = storedBool(row[3]);
    if (!row[0] || !c || !u || !d) return Fail("scanning table permissions: unreadable row");
    // A granted table without a permissions row gets no entry here, which differs from an entry
    // with all three verbs false.
    p.TablePermissions[*row[0]] = config::TableVerbs{*c, *u, *d};
  }
  return p;
}

Result<int64_t> SQLStore::IdentityPolicyVersion(const Context& ctx) {
  auto rows = query(ctx, "SELECT version FROM identity_policy_version WHERE id = 1", {});
  if (!rows) return Fail(rows.error().Wrap("reading identity policy version"));
  // A missing row is an error and does not count as version 0.
  if (rows->empty() || !rows->front()[0]) return Fail("reading identity policy version: the version row is missing");
  const std::string& text = *rows->front()[0];
  int64_t version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  // from_chars stops at the first character that doesn't fit, so "12x" would pass as 12 without
  // the end test. Empty text and values beyond int64_t are caught by ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return Fail("reading identity policy version: cannot read {} as a number", quote(text));
  return version;
}

// Enabled identities get the policy of their bound role, disabled ones an empty read-only policy.
// An enabled identity without a role has no entry at all, because the inner joins drop it.
Result<std::map<std::string, config::IdentityPolicy>> SQLStore::ConnectorIdentityPolicies(
    const Context& ctx, const std::string& connector) {
  auto rows = query(ctx,
                    "SELECT i.name, b.role_name, r.read_only\n"
                    "FROM identities i\n"
                    "JOIN role_bindings b ON b.identity_name = i.name\n"
                    "JOIN roles r ON r.name = b.role_name\n"
                    "WHERE i.enabled",
                    {});
  if (!rows) return Fail(rows.error().Wrap("listing bound identities"));
  std::map<std::string, Binding> bound;
  for (const auto& row : *rows) {
    auto readOnly = storedBool(row[2]);
    // Two failures share this branch: a flag that can't be read keeps its own error, a NULL name
    // gets the general one.
    if (!row[0] || !row[1] || !readOnly)
      return Fail((readOnly ? Error("unexpected NULL") : readOnly.error()).Wrap("scanning role binding"));
    bound[*row[0]] = Binding{*row[1], *readOnly};
  }
  // Read without the joins, so disabled identities are found whether or not they have a role.
  auto disabled = names(ctx, "SELECT name FROM identities WHERE NOT enabled", {});
  if (!disabled) return Fail(disabled.error().Wrap("listing bound identities"));

  std::map<std::string, config::IdentityPolicy> out;
  for (const auto& [identity, b] : bound) {
    // Looked up once per identity, so two identities with the same role repeat the same three
    // queries.
    auto p = identityPolicy(ctx, b.role, b.readOnly, connector);
    if (!p) return Fail(p.error());
    out[identity] = std::move(*p);
  }
  // Runs after the loop over bound identities, so a name found by both queries, say one disabled
  // between them, ends up with the empty policy.
  for (const auto& name : *disabled) {
    config::IdentityPolicy nothing;
    nothing.ReadOnly = true;
    out[name] = std::move(nothing);
  }
  return out;
}

// Covers every role ListRoles returns, bound to an identity or not; a role without grants on the
// connector still gets an entry with empty lists.
Result<std::map<std::string, config::IdentityPolicy>> SQLStore::ConnectorRolePolicies(const Context& ctx,
                                                                                      const std::string& connector) {
  auto roles = ListRoles(ctx);
  if (!roles) return Fail(roles.error().Wrap("listing roles"));
  std::map<std::string, config::IdentityPolicy> out;
  for (const auto& r : *roles) {
    auto p = identityPolicy(ctx, r.Name, r.ReadOnly, connector);
    if (!p) return Fail(p.error());
    out[r.Name] = std::move(*p);
  }
  return out;
}

}  // namespace velmo::adminstore
