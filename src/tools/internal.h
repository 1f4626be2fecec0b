// Pieces shared by the tool builders and handlers of this module.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "base/strings.h"
#include "driver/driver.h"
#include "mcp/types.h"
#include "policy/engine.h"
#include "policy/live.h"
#include "schema/schema.h"
#include "tools/tools.h"

namespace velmo::tools {

// What every handler of one connector captures at generation.
struct Shared {
  std::string ConnectorID;
  std::shared_ptr<const schema::SchemaModel> Model;
  // The engine of generation. Its policy answers (exposure, masks, caps, mutation sections) hold
  // for the life of the connector set; identity questions go to the engine of callEngine.
  std::shared_ptr<const policy::Engine> Engine;
  // Keeps the identity policies current with the admin store; null when they are fixed.
  std::shared_ptr<policy::LiveEngine> Live;
  std::shared_ptr<audit::Logger> Logger;
  std::shared_ptr<driver::Executor> Executor;
  std::shared_ptr<driver::Mutator> Mutator;
  std::shared_ptr<driver::ProcedureCaller> Caller;
};

// The audit facts of one call.
struct callInfo {
  std::string Tool;
  std::string Table;
  std::string Op;  // mutations only: create, update, delete
  std::optional<nlohmann::ordered_json> Params;
  std::string ClientName;
  std::string ClientVersion;
  std::string Identity;
  std::optional<std::string> Role;  // see mcp::TokenInfo::Role
  std::string RequestID;

  // The caller as the policy engine judges it; views into this record.
  policy::Caller caller() const {
    return Role ? policy::Caller(Identity, std::string_view(*Role)) : policy::Caller(Identity);
  }
};

callInfo makeCallInfo(const mcp::CallToolRequest& req, std::string tool, std::string table);

// Logs the entry of one call; elapsed time from start, whole milliseconds. With a pending row
// (from beginCall), that row is completed.
void logCall(const Shared& s, const callInfo& info, std::chrono::steady_clock::time_point start, const char* verdict,
             const std::string& message, const std::string& blockedReason, int64_t rowCount,
             const audit::Pending& pending = {});

// Stores the call's entry as pending before the call runs: always for mutations, for every
// call when the audit trail fails closed. When failing closed and the entry cannot be stored,
// logs the refusal and returns the error result to answer with; nothing may run then.
std::optional<mcp::CallToolResult> beginCall(const Shared& s, const callInfo& info,
                                             std::chrono::steady_clock::time_point start, bool mutation,
                                             audit::Pending& pending);

// JSON Schema pieces.
nlohmann::json jsonSchemaForColumn(const schema::Column& col);
struct Reference {
  std::string Table;
  std::string Column;
};
std::vector<Reference> columnReferencesForIdentity(const policy::Engine& engine, const schema::SchemaModel& model,
                                                   const schema::Table& table, const std::string& column,
                                                   const policy::Caller& identity);
nlohmann::json jsonSchemaForColumnWithReferences(const policy::Engine& engine, const schema::SchemaModel& model,
                                                 const schema::Table& table, const schema::Column& col);
nlohmann::json propertiesForColumns(const policy::Engine& engine, const schema::SchemaModel& model,
                                    const std::vector<std::string>& names, const schema::Table& table);
nlohmann::json pkProperties(const policy::Engine& engine, const schema::SchemaModel& model, const schema::Table& table);
nlohmann::json typeFragment(schema::LogicalType t);
// text trimmed of surrounding blanks and ended with a full stop unless it ends in '.', '!' or
// '?'; empty stays empty.
std::string asSentence(std::string_view text);
// The sentences that follow a table tool's own: the table's comment, then its visible columns,
// e.g. "Shop customers. Visible columns: id, email."
std::string tableBlurb(const schema::Table& table, const std::vector<schema::Column>& visible);
// action (a sentence about the table, with its name) followed by the table's blurb.
std::string describeTable(std::string_view action, const schema::Table& table,
                          const std::vector<schema::Column>& visible);
nlohmann::json objectSchema(nlohmann::json properties, std::optional<std::vector<std::string>> required);

// Tool builders.
Definition searchDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table);
Definition aggregateDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table);
Definition getByPKDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table);
std::vector<Definition> mutationDefinitions(const std::shared_ptr<const Shared>& s, const schema::Table& table);
Definition procedureDefinition(const std::shared_ptr<const Shared>& s, const schema::Procedure& proc);
Definition schemaOverviewDefinition(const std::shared_ptr<const Shared>& s);

// The text a caller reads for a failed driver call. A database that cannot be reached
// (ErrorKind::kUnavailable: its text may name the host, port, user or DSN) reads as "database
// unavailable" with the call's request id, and the full text goes to the diagnostic log; the
// audit entry keeps the full text too. Every other error, such as a constraint violation,
// reads as the driver wrote it.
std::string callerError(const Shared& s, const callInfo& info, const Error& e);

// The engine that answers this call's identity questions: the current one (Shared::Live) for a
// caller with an identity, else the engine of generation (the empty identity is unrestricted,
// so it needs no lookup). When the identity policies cannot be read the call is refused: the
// entry is logged (verdict "error", the cause in the message) and the error value is the
// refusal to return.
std::expected<std::shared_ptr<const policy::Engine>, mcp::CallToolResult> callEngine(
    const Context& ctx, const Shared& s, const callInfo& info, std::chrono::steady_clock::time_point start);

// Argument decoding errors are reported as "invalid arguments: ..." without an audit entry.
mcp::CallToolResult invalidArguments(const Error& e);
// Decodes an optional JSON object into a map; null or absent gives an empty map.
Result<std::map<std::string, nlohmann::json>> decodeObject(const std::optional<nlohmann::json>& args);

}  // namespace velmo::tools
