/*
 * Condenses the configuration into a Summary and renders it as JSON with a fixed key order.
 * Config::Summary comes first and lists the connectors without policies; MergePolicy then attaches
 * a policy to a connector already listed, and MergeAuth adds API key names and identities. ToJSON
 * reads the result last, through the toJSON helpers. Several settings are reduced to flags that
 * say whether they are set, and many empty or zero values are left out of the output.
 */
#include "config/summary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmo::config {
namespace {

using ojson = nlohmann::ordered_json;

// An empty list leaves no key at all, so readers must take a missing key as an empty list.
void putList(ojson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

ojson toJSON(const ConnectorIdentitySummary& c) {
  // Starts as an object because a default ordered_json is null; an entry with nothing to report
  // then gives {}.
  ojson j = ojson::object();
  putList(j, "allowed_tables", c.AllowedTables);
  putList(j, "allowed_procedures", c.AllowedProcedures);
  if (c.ReadOnly) j["read_only"] = true;
  if (!c.TablePermissions.empty()) {
    ojson perms = ojson::object();
    for (const auto& [name, v] : c.TablePermissions)
      perms[name] = ojson{{"create", v.Create}, {"update", v.Update}, {"delete", v.Delete}};
    j["table_permissions"] = std::move(perms);
  }
  return j;
}

// A verb is present only when summarize found it enabled, which is why enabled can be written as a
// constant true.
ojson toJSON(const MutationsSummary& m) {
  ojson j = ojson::object();
  if (m.Create) {
    ojson c{{"enabled", true}};
    putList(c, "allowed_columns", m.Create->AllowedColumns);
    putList(c, "required_columns", m.Create->RequiredColumns);
    j["create"] = std::move(c);
  }
  if (m.Update) {
    ojson u{{"enabled", true}};
    putList(u, "allowed_columns", m.Update->AllowedColumns);
    if (m.Update->MaxAffectedRows != 0) u["max_affected_rows"] = m.Update->MaxAffectedRows;
    j["update"] = std::move(u);
  }
  if (m.Delete) {
    ojson d{{"enabled", true}};
    if (!m.Delete->Mode.empty()) d["mode"] = m.Delete->Mode;
    if (!m.Delete->SoftDeleteColumn.empty()) d["soft_delete_column"] = m.Delete->SoftDeleteColumn;
    if (m.Delete->MaxAffectedRows != 0) d["max_affected_rows"] = m.Delete->MaxAffectedRows;
    j["delete"] = std::move(d);
  }
  return j;
}

ojson toJSON(const PolicySummary& p) {
  ojson tables = ojson::object();
  for (const auto& [name, t] : p.Tables) {
    ojson j{{"expose", t.Expose}};
    putList(j, "mask_columns", t.MaskColumns);
    // Left out when 0, which means the table has no limit of its own and default_max_rows applies.
    if (t.MaxRows != 0) j["max_rows"] = t.MaxRows;
    if (t.Mutations) j["mutations"] = toJSON(*t.Mutations);
    tables[name] = std::move(j);
  }
  // The tables key is written even when empty, unlike procedures below.
  ojson j{{"default_max_rows", p.DefaultMaxRows}, {"query_timeout", p.QueryTimeout}, {"tables", std::move(tables)}};
  if (!p.Procedures.empty()) {
    ojson procs = ojson::object();
    for (const auto& [name, pr] : p.Procedures) {
      ojson e{{"expose", pr.Expose}};
      putList(e, "params", pr.Params);
      procs[name] = std::move(e);
    }
    j["procedures"] = std::move(procs);
  }
  return j;
}

// Drops the settings of disabled verbs. With only update enabled and a cap of 5, the JSON becomes
// {"update": {"enabled": true, "max_affected_rows": 5}}, plus any allowed columns.
std::optional<MutationsSummary> summarize(const MutationsPolicy& m) {
  if (!m.Create.Enabled && !m.Update.Enabled && !m.Delete.Enabled) return std::nullopt;
  MutationsSummary s;
  if (m.Create.Enabled) s.Create = CreateSummary{m.Create.AllowedColumns, m.Create.RequiredColumns};
  if (m.Update.Enabled) s.Update = UpdateSummary{m.Update.AllowedColumns, m.Update.MaxAffectedRows};
  if (m.Delete.Enabled) s.Delete = DeleteSummary{m.Delete.Mode, m.Delete.SoftDeleteColumn, m.Delete.MaxAffectedRows};
  return s;
}

}  // namespace

Summary Config::Summary() const {
  // Qualified because inside this method the plain name Summary means the method itself.
  config::Summary s;
  s.Port = Server.Port;
  for (const auto& c : EffectiveConnectors()) s.Connectors.push_back({c.ID, c.Path, c.Database.Driver, std::nullopt});
  s.Auth.Enabled = Auth.Enabled;
  // The portal client ID is reduced to whether it is set.
  if (Auth.OIDC) s.Auth.OIDC = OIDCSummary{Auth.OIDC->Issuer, Auth.OIDC->Audience, !Auth.OIDC->PortalClientID.empty()};
  s.Audit.SQLiteEnabled = !Audit.SQLitePath.empty();
  s.Audit.ShipperConfigured = !Audit.Shipper.Endpoint.empty();
  s.Audit.ShipperHasHeaders = !Audit.Shipper.Headers.empty();
  s.Audit.ShipperHasOAuth2 = Audit.Shipper.OAuth2.has_value();
  s.Audit.LogFileConfigured = Audit.LogFile.has_value();
  if (Audit.LogFile) s.Audit.LogFilePath = Audit.LogFile->Path;
  return s;
}

// Attaches a policy to the first connector with this ID, replacing an earlier one; an unknown ID
// changes nothing. The timeout becomes text, so 90 seconds reads 1m30s.
void Summary::MergePolicy(const std::string& connectorID, const Policy& policy) {
  auto it = std::find_if(Connectors.begin(), Connectors.end(), [&](const auto& c) { return c.ID == connectorID; });
  if (it == Connectors.end()) return;
  PolicySummary p;
  p.DefaultMaxRows = policy.DefaultMaxRows;
  p.QueryTimeout = formatDuration(policy.QueryTimeout);
  for (const auto& [name, t] : policy.Tables)
    p.Tables[name] = TableSummary{t.Expose, t.MaskColumns, t.MaxRows, summarize(t.Mutations)};
  for (const auto& [name, pr] : policy.Procedures) p.Procedures[name] = ProcedureSummary{pr.Expose, pr.Params};
  it->Policy = std::move(p);
}

// Key names are added to those already present, while identities replace the earlier map, so a
// second call with the same names lists the keys twice.
void Summary::MergeAuth(const std::vector<std::string>& apiKeyIdentities,
                        std::map<std::string, IdentitySummary> identities) {
  for (const auto& name : apiKeyIdentities) Auth.APIKeys.push_back({name});
  // Sorts after appending, so names from earlier calls are put in order too.
  std::stable_sort(Auth.APIKeys.begin(), Auth.APIKeys.end(),
                   [](const APIKeySummary& a, const APIKeySummary& b) { return a.Identity < b.Identity; });
  Auth.Identities = std::move(identities);
}

ConnectorIdentitySummary SummarizeIdentityPolicy(const IdentityPolicy& p) {
  // The final {} is the permission map, filled by the loop below.
  ConnectorIdentitySummary s{p.AllowedTables, p.AllowedProcedures, p.ReadOnly, {}};
  for (const auto& [name, v] : p.TablePermissions) s.TablePermissions[name] = {v.Create, v.Update, v.Delete};
  return s;
}

nlohmann::ordered_json ToJSON(const Summary& s) {
  ojson connectors = ojson::array();
  for (const auto& c : s.Connectors) {
    ojson j{{"id", c.ID}, {"path", c.Path}, {"database", ojson{{"driver", c.Driver}}}};
    // Present only for connectors that MergePolicy has reached.
    if (c.Policy) j["policy"] = toJSON(*c.Policy);
    connectors.push_back(std::move(j));
  }
  ojson auth{{"enabled", s.Auth.Enabled}};
  if (s.Auth.OIDC)
    auth["oidc"] = ojson{{"issuer", s.Auth.OIDC->Issuer},
                         {"audience", s.Auth.OIDC->Audience},
                         {"portal_login_available", s.Auth.OIDC->PortalLoginAvailable}};
  if (!s.Auth.APIKeys.empty()) {
    ojson keys = ojson::array();
    for (const auto& k : s.Auth.APIKeys) keys.push_back(ojson{{"identity", k.Identity}});
    auth["api_keys"] = std::move(keys);
  }
  if (!s.Auth.Identities.empty()) {
    ojson ids = ojson::object();
    for (const auto& [name, id] : s.Auth.Identities) {
      // An identity without connectors still appears, as {}.
      ojson j = ojson::object();
      if (!id.Connectors.empty()) {
        ojson cs = ojson::object();
        for (const auto& [cid, c] : id.Connectors) cs[cid] = toJSON(c);
        j["connectors"] = std::move(cs);
      }
      ids[name] = std::move(j);
    }
    auth["identities"] = std::move(ids);
  }
  // These flags are written even when false, so a missing key never stands for "not configured"
  // here.
  ojson audit{{"sqlite_enabled", s.Audit.SQLiteEnabled},
              {"shipper_configured", s.Audit.ShipperConfigured},
              {"shipper_has_headers", s.Audit.ShipperHasHeaders},
              {"shipper_has_oauth2", s.Audit.ShipperHasOAuth2},
              {"log_file_configured", s.Audit.LogFileConfigured}};
  if (!s.Audit.LogFilePath.empty()) audit["log_file_path"] = s.Audit.LogFilePath;
  return ojson{{"server", ojson{{"port", s.Port}}},
               {"connectors", std::move(connectors)},
               {"auth", std::move(auth)},
               {"audit", std::move(audit)}};
}

}  // namespace velmo::config
