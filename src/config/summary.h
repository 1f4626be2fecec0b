// The redacted view of the configuration that the reports API serves. Redaction is by
// construction: no type here has a field for a connection string, URL, header name or value,
// client id, client secret or token, so none can leak into the answer.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/policy.h"

namespace velmo::config {

struct TableVerbsSummary {
  bool Create = false;
  bool Update = false;
  bool Delete = false;
};

struct ConnectorIdentitySummary {
  std::vector<std::string> AllowedTables;
  std::vector<std::string> AllowedProcedures;
  bool ReadOnly = false;
  std::map<std::string, TableVerbsSummary> TablePermissions;
};

struct IdentitySummary {
  std::map<std::string, ConnectorIdentitySummary> Connectors;  // by connector id
};

struct CreateSummary {
  std::vector<std::string> AllowedColumns;
  std::vector<std::string> RequiredColumns;
};

struct UpdateSummary {
  std::vector<std::string> AllowedColumns;
  int64_t MaxAffectedRows = 0;  // as stored
};

struct DeleteSummary {
  std::string Mode;  // as stored
  std::string SoftDeleteColumn;
  int64_t MaxAffectedRows = 0;
};

// Present sections are the enabled ones.
struct MutationsSummary {
  std::optional<CreateSummary> Create;
  std::optional<UpdateSummary> Update;
  std::optional<DeleteSummary> Delete;
};

struct TableSummary {
  bool Expose = false;
  std::vector<std::string> MaskColumns;
  int64_t MaxRows = 0;
  std::optional<MutationsSummary> Mutations;  // only when some section is enabled
};

struct ProcedureSummary {
  bool Expose = false;
  std::vector<std::string> Params;
};

struct PolicySummary {
  int64_t DefaultMaxRows = 0;
  std::string QueryTimeout;  // duration text: 5s, 1m30s, 500ms, 0s
  std::map<std::string, TableSummary> Tables;
  std::map<std::string, ProcedureSummary> Procedures;
};

struct ConnectorSummary {
  std::string ID;
  std::string Path;
  std::string Driver;
  std::optional<PolicySummary> Policy;
};

struct OIDCSummary {
  std::string Issuer;
  std::string Audience;
  bool PortalLoginAvailable = false;
};

struct APIKeySummary {
  std::string Identity;
};

struct AuthSummary {
  bool Enabled = false;
  std::optional<OIDCSummary> OIDC;
  std::vector<APIKeySummary> APIKeys;
  std::map<std::string, IdentitySummary> Identities;
};

struct AuditSummary {
  bool SQLiteEnabled = false;
  bool ShipperConfigured = false;
  bool ShipperHasHeaders = false;
  bool ShipperHasOAuth2 = false;
  bool LogFileConfigured = false;
  std::string LogFilePath;
};

struct Summary {
  int64_t Port = 0;
  std::vector<ConnectorSummary> Connectors;  // configuration order
  AuthSummary Auth;
  AuditSummary Audit;

  // Attaches the policy to the first connector with exactly this id; nothing when none has it.
  void MergePolicy(const std::string& connectorID, const Policy& policy);
  // Appends one key entry per name, sorts all key entries by identity (byte order) and replaces
  // the identities.
  void MergeAuth(const std::vector<std::string>& apiKeyIdentities, std::map<std::string, IdentitySummary> identities);
};

ConnectorIdentitySummary SummarizeIdentityPolicy(const IdentityPolicy& p);

// The JSON form: keys in field order, optional parts left out when empty.
nlohmann::ordered_json ToJSON(const Summary& s);

}  // namespace velmo::config
