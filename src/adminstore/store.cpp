// Store life, connector policies, roles, identities and API keys.
#include <nlohmann/json.hpp>

#include "adminstore/store_impl.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmo::adminstore {

// Carries out the store's operations as SQL on the DB behind db_. Methods pass their statement to
// exec or query, and results come back as rows of optional text that storedBool, storedTime and
// storedReports turn into typed values by column position. Updates and deletes mostly read the
// affected-row count to learn whether the named row existed, and 0 becomes a not-found error.
// Policies are written in two forms and read through storedPolicy, which picks the one to decode.
// A role has to exist before BindRole accepts it.
Result<int64_t> SQLStore::exec(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  return db_->Exec(ctx, rebind(dialect_, sql), params);
}

Result<std::vector<Row>> SQLStore::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  return db_->Query(ctx, rebind(dialect_, sql), params);
}

// db_ is closed but not released, so a later call still reaches a live DB object, which can answer
// with its closed error, and not a null pointer.
Status SQLStore::Close() {
  db_->Close();
  return {};
}

// Adds the three counts in one statement, so one round trip answers the question. Two roles, one
// identity and no policies give the text "3" and so false; only a sum of "0" is empty. Role
// bindings and API keys are not counted.
Result<bool> SQLStore::IsEmpty(const Context& ctx) {
  auto rows = query(ctx,
                    "SELECT\n"
                    "(SELECT count(*) FROM roles) +\n"
                    "(SELECT count(*) FROM identities) +\n"
                    "(SELECT count(*) FROM connector_policies)",
                    {});
  if (!rows) return Fail(rows.error());
  if (rows->empty() || !rows->front()[0]) return Fail("counting admin store rows: no result");
  return *rows->front()[0] == "0";
}

// ---- connector policies ----

// policy_yaml is the policy's stored form. Beside it, policy_json holds the same policy as
// JSON, which decodes in milliseconds where the YAML of a policy of thousands of tables takes
// most of a second. The JSON names the YAML text it was written with (length and FNV-1a hash):
// a row whose YAML was changed by anything else (an older velmo, a hand edit) no longer
// matches and is read from its YAML, as is a row without JSON or with JSON that does not
// decode.
namespace {

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime, wrapping modulo
// 2^64 as unsigned arithmetic does. The loop variable is unsigned because a signed byte above 127
// would be sign-extended and alter the upper bits. The result is the length in decimal, a colon
// and 16 hex digits, so empty text gives "0:cbf29ce484222325". If this format changes, copies
// already stored stop matching and their rows are read from YAML.
std::string yamlDigest(std::string_view yaml) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : yaml) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{}:{:016x}", yaml.size(), h);
}

// yaml must be exactly the text stored in policy_yaml beside this JSON; a single differing byte
// makes readers ignore the copy.
std::string policyJSON(const config::Policy& policy, std::string_view yaml) {
  nlohmann::ordered_json doc;
  doc["yaml_digest"] = yamlDigest(yaml);
  doc["policy"] = config::ToJSON(policy);
  return doc.dump();
}

// The policy from its JSON copy, when that copy was written with this very YAML.
std::optional<config::Policy> fromPolicyJSON(const std::optional<std::string>& json, std::string_view yaml) {
  if (!json || !CheckJSONDepth(*json)) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which fails the is_object
  // test below and does not throw.
  auto doc = nlohmann::json::parse(*json, nullptr, false);
  if (!doc.is_object() || !doc.contains("policy")) return std::nullopt;
  auto digest = doc.find("yaml_digest");
  // The digest is compared before the policy is decoded, so a stale copy costs no decoding. The
  // is_string test must come first, because get<std::string> throws on any other JSON type.
  if (digest == doc.end() || !digest->is_string() || digest->get<std::string>() != yamlDigest(yaml))
    return std::nullopt;
  auto policy = config::PolicyFromJSON(doc["policy"]);
  if (!policy) return std::nullopt;
  return std::move(*policy);
}

// A missing, stale or broken JSON copy is not an error here; a caller sees a failure only when the
// YAML itself does not decode.
Result<config::Policy> storedPolicy(const std::string& yaml, const std::optional<std::string>& json) {
  if (auto fast = fromPolicyJSON(json, yaml)) return std::move(*fast);
  return config::DecodePolicyYAML(yaml);
}

}  // namespace

Status SQLStore::SetConnectorPolicy(const Context& ctx, const std::string& connector, const config::Policy& policy) {
  // Encoded once, and this same text is both stored and digested. One upsert writes both columns,
  // so a reader does not find new YAML beside the JSON of the previous policy.
  std::string text = config::EncodeYAML(policy);
  auto r =
      exec(ctx,
           "INSERT INTO connector_policies (connector_id, policy_yaml, updated_at, policy_json) VALUES (?, ?, ?, ?)\n"
           "ON CONFLICT(connector_id) DO UPDATE SET policy_yaml = excluded.policy_yaml, updated_at = "
           "excluded.updated_at, policy_json = excluded.policy_json",
           {connector, text, nowUTC(), policyJSON(policy, text)});
  if (!r) return Fail(r.error().Wrap(fmt::format("storing policy for connector {}", quote(connector))));
  return {};
}

// Keeps three outcomes apart: an error when the query or the decoding fails, an empty optional
// when the connector has no row, and otherwise the policy.
Result<std::optional<config::Policy>> SQLStore::ConnectorPolicy(const Context& ctx, const std::string& connector) {
  auto rows = query(ctx, "SELECT policy_yaml, policy_json FROM connector_policies WHERE connector_id = ?", {connector});
  if (!rows) return Fail(rows.error().Wrap(fmt::format("reading policy for connector {}", quote(connector))));
  if (rows->empty()) return std::optional<config::Policy>();
  auto policy = storedPolicy(rows->front()[0].value_or(""), rows->front()[1]);
  if (!policy)
    return Fail(policy.error().Wrap(fmt::format("parsing stored policy for connector {}", quote(connector))));
  return std::optional<config::Policy>(std::move(*policy));
}

// One policy that cannot be decoded fails the whole listing, so a connector is not silently left
// out. A NULL policy_json is accepted and leads to the YAML, while a NULL id or YAML is an error.
Result<std::map<std::string, config::Policy>> SQLStore::ListConnectorPolicies(const Context& ctx) {
  auto rows = query(ctx, "SELECT connector_id, policy_yaml, policy_json FROM connector_policies", {});
  if (!rows) return Fail(rows.error().Wrap("listing connector policies"));
  std::map<std::string, config::Policy> out;
  for (const auto& row : *rows) {
    if (!row[0] || !row[1]) return Fail("scanning connector policy: unexpected NULL");
    auto policy = storedPolicy(*row[1], row[2]);
    if (!policy)
      return Fail(policy.error().Wrap(fmt::format("parsing stored policy for connector {}", quote(*row[0]))));
    out.emplace(*row[0], std::move(*policy));
  }
  return out;
}

// ---- roles ----

Status SQLStore::CreateRole(const Context& ctx, const std::string& name, const std::string& description,
                            bool readOnly) {
  // Taken once, so a new role has equal created_at and updated_at. The insert does not name the
  // reports column, which therefore starts at its schema default until SetRoleReports changes it.
  std::string t = nowUTC();
  auto r = exec(ctx, "INSERT INTO roles (name, description, read_only, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {name, description, readOnly, t, t});
  if (!r) return Fail(r.error().Wrap(fmt::format("creating role {}", quote(name))));
  return {};
}

Status SQLStore::DeleteRole(const Context& ctx, const std::string& name) {
  auto r = exec(ctx, "DELETE FROM roles WHERE name = ?", {name});
  if (!r) return Fail(r.error().Wrap(fmt::format("deleting role {}", quote(name))));
  // No row matched, so the role was not there; deleting the same role twice fails the second time
  // with a not-found error.
  if (*r == 0) return Fail(notExist("role", name));
  return {};
}

// Both engines count matched rows, not changed values, so setting the flag to what it already is
// still succeeds and moves updated_at. A count of 0 can only mean that no role has this name.
Status SQLStore::SetRoleReadOnly(const Context& ctx, const std::string& name, bool readOnly) {
  auto r = exec(ctx, "UPDATE roles SET read_only = ?, updated_at = ? WHERE name = ?", {readOnly, nowUTC(), name});
  if (!r) return Fail(r.error().Wrap(fmt::format("updating role {}", quote(name))));
  if (*r == 0) return Fail(notExist("role", name));
  return {};
}

// The level is stored by name, and storedReports has to be able to parse that name back; a name it
// does not know would read as kNone.
Status SQLStore::SetRoleReports(const Context& ctx, const std::string& name, ReportsAccess access) {
  auto r = exec(ctx, "UPDATE roles SET reports = ?, updated_at = ? WHERE name = ?",
                {std::string(ReportsAccessName(access)), nowUTC(), name});
  if (!r) return Fail(r.error().Wrap(fmt::format("updating role {}", quote(name))));
  if (*r == 0) return Fail(notExist("role", name));
  return {};
}

namespace {

// scanRole reads these columns by index, so the order here and the indexes there must change
// together. reports comes last, at index 5.
constexpr std::string_view kRoleColumns = "name, description, read_only, created_at, updated_at, reports";

// A stored reports level; anything unreadable reads as none, so a damaged row never widens access.
ReportsAccess storedReports(const std::optional<std::string>& text) {
  return text ? ParseReportsAccess(*text).value_or(ReportsAccess::kNone) : ReportsAccess::kNone;
}

Result<Role> scanRole(const Row& row) {
  auto readOnly = storedBool(row[2]);
  // An unreadable read_only is an error and does not fall back to a default, unlike reports. The
  // ternary tests readOnly first because error() may be taken only from a failed result.
  if (!row[0] || !readOnly) return Fail(readOnly ? Error("unexpected NULL") : readOnly.error());
  return Role{*row[0], row[1].value_or(""), *readOnly, storedReports(row[5]), storedTime(row[3]), storedTime(row[4])};
}

}  // namespace

// A missing role is a not-found error here, where FindIdentity returns an empty optional for a
// missing identity. BindRole relies on this to reject unknown roles.
Result<Role> SQLStore::GetRole(const Context& ctx, const std::string& name) {
  auto rows = query(ctx, fmt::format("SELECT {} FROM roles WHERE name = ?", kRoleColumns), {name});
  if (!rows) return Fail(rows.error().Wrap(fmt::format("reading role {}", quote(name))));
  if (rows->empty()) return Fail(notExist("role", name));
  auto role = scanRole(rows->front());
  if (!role) return Fail(role.error().Wrap(fmt::format("reading role {}", quote(name))));
  return role;
}

Result<std::vector<Role>> SQLStore::ListRoles(const Context& ctx) {
  auto rows = query(ctx, fmt::format("SELECT {} FROM roles ORDER BY name", kRoleColumns), {});
  if (!rows) return Fail(rows.error().Wrap("listing roles"));
  std::vector<Role> out;
  for (const auto& row : *rows) {
    auto role = scanRole(row);
    // One unreadable role fails the whole list; the roles gathered so far are dropped.
    if (!role) return Fail(role.error().Wrap("scanning role"));
    out.push_back(std::move(*role));
  }
  return out;
}

// ---- identities ----

Status SQLStore::CreateIdentity(const Context& ctx, const std::string& name, const std::string& kind) {
  // A new identity is enabled but has no role, so it is listed with an empty role name until
  // BindRole is called.
  auto r = exec(ctx, "INSERT INTO identities (name, kind, enabled, created_at) VALUES (?, ?, TRUE, ?)",
                {name, kind, nowUTC()});
  if (!r) return Fail(r.error().Wrap(fmt::format("creating identity {}", quote(name))));
  return {};
}

// The identity's keys and role binding are left untouched. APIKeyIdentity checks this flag on each
// lookup, so disabling stops all its keys at once, and enabling it again brings back those not
// revoked.
Status SQLStore::SetIdentityEnabled(const Context& ctx, const std::string& name, bool enabled) {
  auto r = exec(ctx, "UPDATE identities SET enabled = ? WHERE name = ?", {enabled, name});
  if (!r) return Fail(r.error().Wrap(fmt::format("updating identity {}", quote(name))));
  if (*r == 0) return Fail(notExist("identity", name));
  return {};
}

Status SQLStore::DeleteIdentity(const Context& ctx, const std::string& name) {
  auto r = exec(ctx, "DELETE FROM identities WHERE name = ?", {name});
  if (!r) return Fail(r.error().Wrap(fmt::format("deleting identity {}", quote(name))));
  // An unknown name is an error here, unlike in UnbindRole.
  if (*r == 0) return Fail(notExist("identity", name));
  return {};
}

// The LEFT JOIN keeps identities without a binding, which an inner join would drop, and COALESCE
// gives them an empty role name. BindRole keeps at most one binding per identity, so the join does
// not repeat a name.
Result<std::vector<Identity>> SQLStore::ListIdentities(const Context& ctx) {
  auto rows = query(ctx,
                    "SELECT i.name, i.kind, i.enabled, i.created_at, COALESCE(b.role_name, '')\n"
                    "FROM identities i\n"
                    "LEFT JOIN role_bindings b ON b.identity_name = i.name\n"
                    "ORDER BY i.name",
                    {});
  if (!rows) return Fail(rows.error().Wrap("listing identities"));
  std::vector<Identity> out;
  for (const auto& row : *rows) {
    auto enabled = storedBool(row[2]);
    if (!enabled) return Fail(enabled.error().Wrap("scanning identity"));
    if (!row[0]) return Fail("scanning identity: unexpected NULL");
    out.push_back(Identity{*row[0], row[1].value_or(""), *enabled, row[4].value_or(""), storedTime(row[3])});
  }
  return out;
}

Result<std::optional<Identity>> SQLStore::FindIdentity(const Context& ctx, const std::string& name) {
  auto rows = query(ctx,
                    "SELECT i.name, i.kind, i.enabled, i.created_at, COALESCE(b.role_name, '')\n"
                    "FROM identities i\n"
                    "LEFT JOIN role_bindings b ON b.identity_name = i.name\n"
                    "WHERE i.name = ?",
                    {name});
  if (!rows) return Fail(rows.error().Wrap(fmt::format("reading identity {}", quote(name))));
  // An unknown name is a normal answer and not an error, so callers must test the optional as well
  // as the Result.
  if (rows->empty()) return std::optional<Identity>();
  const Row& row = rows->front();
  auto enabled = storedBool(row[2]);
  if (!enabled) return Fail(enabled.error().Wrap(fmt::format("reading identity {}", quote(name))));
  return std::optional<Identity>(
      Identity{row[0].value_or(""), row[1].value_or(""), *enabled, row[4].value_or(""), storedTime(row[3])});
}

// Decides in a fixed order. An unknown identity gets a default grant, a disabled one gets kNone
// with its role name if it has one, and an enabled one without a role gets a default grant. Only
// an enabled identity with a role receives the level stored on that role.
Result<ReportsGrant> SQLStore::IdentityReports(const Context& ctx, const std::string& identity) {
  auto rows = query(ctx,
                    "SELECT i.enabled, r.name, r.reports\n"
                    "FROM identities i\n"
                    "LEFT JOIN role_bindings b ON b.identity_name = i.name\n"
                    "LEFT JOIN roles r ON r.name = b.role_name\n"
                    "WHERE i.name = ?",
                    {identity});
  if (!rows)
    return Fail(rows.error().Wrap(fmt::format("reading the reports permission of identity {}", quote(identity))));
  if (rows->empty()) return ReportsGrant{};
  const Row& row = rows->front();
  auto enabled = storedBool(row[0]);
  if (!enabled) return Fail(enabled.error().Wrap(fmt::format("reading identity {}", quote(identity))));
  // Tested before the role's level is read, so a disabled identity bound to a role with reports
  // access still gets kNone.
  if (!*enabled) return ReportsGrant{ReportsAccess::kNone, row[1].value_or("")};
  // r.name is NULL when there is no binding, and also when a binding names a role that has no row.
  if (!row[1]) return ReportsGrant{};
  return ReportsGrant{storedReports(row[2]), *row[1]};
}

Status SQLStore::BindRole(const Context& ctx, const std::string& identity, const std::string& role) {
  // Looked up first so that an unknown role gives a not-found error naming the role, and not
  // whatever the insert would report.
  if (auto r = GetRole(ctx, role); !r) return Fail(r.error());
  // An identity has one role at a time. Binding "reader" and then "editor" leaves a single row
  // naming "editor", with created_at set to the second call.
  auto r = exec(ctx,
                "INSERT INTO role_bindings (identity_name, role_name, created_at) VALUES (?, ?, ?)\n"
                "ON CONFLICT(identity_name) DO UPDATE SET role_name = excluded.role_name, created_at = "
                "excluded.created_at",
                {identity, role, nowUTC()});
  if (!r) return Fail(r.error().Wrap(fmt::format("binding role {} to identity {}", quote(role), quote(identity))));
  return {};
}

// The affected-row count is not checked, so unbinding an identity that has no role, or does not
// exist, succeeds.
Status SQLStore::UnbindRole(const Context& ctx, const std::string& identity) {
  auto r = exec(ctx, "DELETE FROM role_bindings WHERE identity_name = ?", {identity});
  if (!r) return Fail(r.error().Wrap(fmt::format("unbinding role from identity {}", quote(identity))));
  return {};
}

// ---- API keys ----

Status SQLStore::CreateAPIKey(const Context& ctx, const std::string& identity, const std::string& hash,
                              const std::string& label) {
  // The hash is stored as given. Callers must compute it the same way for APIKeyIdentity and
  // RevokeAPIKey, which look for an exact match.
  auto r = exec(ctx, "INSERT INTO api_keys (hash, identity_name, label, created_at) VALUES (?, ?, ?, ?)",
                {hash, identity, label, nowUTC()});
  if (!r) return Fail(r.error().Wrap(fmt::format("creating api key for identity {}", quote(identity))));
  return {};
}

Status SQLStore::RevokeAPIKey(const Context& ctx, const std::string& hash) {
  // The IS NULL condition keeps the time of the first revocation: a second call matches no row and
  // fails below. The row itself stays, so ListAPIKeys still shows the key.
  auto r = exec(ctx, "UPDATE api_keys SET revoked_at = ? WHERE hash = ? AND revoked_at IS NULL", {nowUTC(), hash});
  if (!r) return Fail(r.error().Wrap("revoking api key"));
  if (*r == 0) return Fail(Error("api key not found or already revoked", ErrorKind::kNotFound));
  return {};
}

Result<std::vector<APIKey>> SQLStore::ListAPIKeys(const Context& ctx) {
  auto rows =
      query(ctx, "SELECT hash, identity_name, label, created_at, revoked_at FROM api_keys ORDER BY created_at", {});
  if (!rows) return Fail(rows.error().Wrap("listing api keys"));
  std::vector<APIKey> out;
  for (const auto& row : *rows) {
    if (!row[0] || !row[1]) return Fail("scanning api key: unexpected NULL");
    // APIKey takes the identity before the hash, the reverse of the SELECT order, hence row[1]
    // before row[0].
    APIKey k{*row[1], *row[0], row[2].value_or(""), storedTime(row[3]), std::nullopt};
    // Set only for a non-NULL column, because storedTime would turn NULL into the zero time and
    // make an active key look revoked.
    if (row[4]) k.RevokedAt = storedTime(row[4]);
    out.push_back(std::move(k));
  }
  return out;
}

// Unknown keys, revoked keys and keys of disabled identities all give the same empty optional, so
// a caller cannot tell which it was. Errors are left for a failed query or an unreadable enabled
// flag.
Result<std::optional<std::string>> SQLStore::APIKeyIdentity(const Context& ctx, const std::string& hash) {
  auto rows = query(ctx,
                    "SELECT k.identity_name, k.revoked_at, i.enabled\n"
                    "FROM api_keys k JOIN identities i ON i.name = k.identity_name\n"
                    "WHERE k.hash = ?",
                    {hash});
  if (!rows) return Fail(rows.error().Wrap("looking up api key"));
  if (rows->empty()) return std::optional<std::string>();
  const Row& row = rows->front();
  auto enabled = storedBool(row[2]);
  if (!enabled) return Fail(enabled.error().Wrap("looking up api key"));
  // Any stored revoked_at counts as revoked, even one that does not parse or lies in the future,
  // since its value is not compared with the clock.
  if (row[1] || !*enabled || !row[0]) return std::optional<std::string>();
  return std::optional<std::string>(*row[0]);
}

}  // namespace velmo::adminstore
