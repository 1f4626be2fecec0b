// The connector policy: which relations and stored procedures become tools, which columns are
// hidden, row caps, the statement time limit, and which mutations are allowed with which columns.
// Also the per-identity restrictions (IdentityPolicy, TableVerbs) that the admin store derives
// from roles.
//
// Policies have two document forms with the same keys: YAML (policy files, seed files, the admin
// store's stored text), where query_timeout is a duration text such as 5s, and JSON (policies
// from the control plane), where query_timeout is an integer count of nanoseconds. Both are
// decoded leniently: keys that no field knows are ignored, values of the wrong kind are errors.
//
// All types are plain values; maps are ordered by key (byte order), which also fixes the order in
// which validation visits entries and in which encoders write them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "schema/schema.h"

namespace velmo::config {

// mutations.create
struct CreatePolicy {
  bool Enabled = false;
  std::vector<std::string> AllowedColumns;
  std::vector<std::string> RequiredColumns;  // each must also be allowed
  std::vector<std::string> Returning;
  bool operator==(const CreatePolicy&) const = default;
};

// mutations.update
struct UpdatePolicy {
  bool Enabled = false;
  std::vector<std::string> AllowedColumns;
  bool RequirePK = false;
  int64_t MaxAffectedRows = 0;  // 0: no ceiling as stored (the engine makes it 1)
  std::vector<std::string> Returning;
  bool operator==(const UpdatePolicy&) const = default;
};

// mutations.delete: only soft deletes exist; an empty Mode means "soft".
struct DeletePolicy {
  bool Enabled = false;
  std::string Mode;
  std::string SoftDeleteColumn;
  bool RequirePK = false;
  int64_t MaxAffectedRows = 0;
  std::vector<std::string> Returning;
  bool operator==(const DeletePolicy&) const = default;
};

struct MutationsPolicy {
  CreatePolicy Create;
  UpdatePolicy Update;
  DeletePolicy Delete;
  bool operator==(const MutationsPolicy&) const = default;
};

struct TablePolicy {
  bool Expose = false;
  std::vector<std::string> MaskColumns;
  int64_t MaxRows = 0;  // 0: the policy's DefaultMaxRows applies
  MutationsPolicy Mutations;
  bool operator==(const TablePolicy&) const = default;
};

struct ProcedurePolicy {
  bool Expose = false;
  std::vector<std::string> Params;  // parameter names the tool accepts, in call order
  bool operator==(const ProcedurePolicy&) const = default;
};

inline constexpr int64_t kDefaultMaxRows = 100;
inline constexpr Duration kDefaultQueryTimeout = std::chrono::seconds(5);

struct Policy {
  int64_t DefaultMaxRows = 0;
  Duration QueryTimeout{0};
  std::map<std::string, TablePolicy, std::less<>> Tables;          // relation name -> rules
  std::map<std::string, ProcedurePolicy, std::less<>> Procedures;  // procedure name -> rules

  bool operator==(const Policy&) const = default;

  // DefaultMaxRows 0 becomes 100 and QueryTimeout 0 becomes 5 seconds; nothing else changes.
  void ApplyDefaults();

  // Self-consistency checks that need no database; the first problem, visiting tables in name
  // order. A negative query_timeout is rejected too: it would let no statement run.
  Status Validate() const;

  // The relation's max_rows when it has an entry with a positive value, else DefaultMaxRows.
  int64_t MaxRowsFor(std::string_view table) const;

  // Names of the entries with expose true, in ascending byte order.
  std::vector<std::string> ExposedTables() const;
};

// Narrows the mutations one identity may run on one relation.
struct TableVerbs {
  bool Create = false;
  bool Update = false;
  bool Delete = false;
  bool operator==(const TableVerbs&) const = default;
};

// What one identity may do on one connector (built by the admin store from the bound role).
struct IdentityPolicy {
  std::vector<std::string> AllowedTables;
  std::vector<std::string> AllowedProcedures;
  bool ReadOnly = false;
  std::map<std::string, TableVerbs, std::less<>> TablePermissions;  // absent: not narrowed
  bool operator==(const IdentityPolicy&) const = default;
};

// Checks the policy against an introspected schema: every named relation and procedure exists,
// and for exposed entries the mask columns, mutation column lists and procedure parameters name
// things that exist. The first problem, tables before procedures, each in name order.
Status ValidatePolicyAgainstSchema(std::string_view connectorID, const Policy& policy,
                                   const schema::SchemaModel& model);

// Decodes a YAML policy document leniently, without defaults. An empty document (or one that is
// only null) is an empty policy. Errors name the line and the key path.
Result<Policy> DecodePolicyYAML(const std::string& text);

// The stored/shown YAML form: every key written, query_timeout as a duration text, map entries
// sorted by key. DecodePolicyYAML of the result gives back an equal policy.
std::string EncodeYAML(const Policy& policy);

// Decodes the JSON form leniently, without defaults. query_timeout must be an integer count of
// nanoseconds; a duration text there is an error. Errors name the key path.
Result<Policy> PolicyFromJSON(const nlohmann::json& doc);

// Parses JSON text and decodes it with PolicyFromJSON.
Result<Policy> DecodePolicyJSON(std::string_view text);

// The JSON form with every key, query_timeout in nanoseconds.
nlohmann::ordered_json ToJSON(const Policy& policy);

}  // namespace velmo::config
