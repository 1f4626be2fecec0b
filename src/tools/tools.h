// One connector's MCP tool catalogue: read tools per exposed relation, mutation tools where the
// policy enables them, procedure tools, and schema_overview.
//
// Definitions are built once per connector set-up and are immutable; handlers share only
// immutable data and the audit logger, so they may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "driver/driver.h"
#include "mcp/types.h"
#include "policy/engine.h"
#include "policy/live.h"
#include "schema/schema.h"

namespace velmo::tools {

// What a tool needs of the caller's grants.
struct Access {
  enum class Kind { kRead, kMutate, kProcedure, kAny };
  Kind Need = Kind::kAny;
  std::string Object;  // the table or procedure
  std::string Verb;    // kMutate: "create", "update" or "delete"
};

struct Definition {
  mcp::Tool Tool;
  mcp::ToolHandler Handler;
  tools::Access Access;
};

// Builds the catalogue in its fixed order. With live, every call that carries an identity asks
// it for the current identity policies (and is refused when they cannot be read); without it
// the identity policies of engine hold. Mutation tools appear only when the driver also
// implements driver::Mutator, procedure tools only when it implements driver::ProcedureCaller.
// Never fails.
std::vector<Definition> GenerateForConnector(const std::string& connectorID,
                                             std::shared_ptr<const schema::SchemaModel> model,
                                             std::shared_ptr<const policy::Engine> engine,
                                             std::shared_ptr<driver::Executor> executor,
                                             std::shared_ptr<audit::Logger> logger,
                                             std::shared_ptr<policy::LiveEngine> live = nullptr);

// Whether the identity may call a tool that needs access; the checks of the calls themselves.
bool MayCall(const policy::Engine& engine, const policy::Caller& identity, const Access& access);

// The tool list per caller: an identity sees the tools it may call (its role's table and
// procedure grants, its read-only flag, the per-table verbs). An unauthenticated caller, and an
// identity without a policy, see every tool. With live, the identity policies are the current
// ones; reading them may fail.
mcp::ToolViewFn ToolView(const std::vector<Definition>& defs, std::shared_ptr<const policy::Engine> engine,
                         std::shared_ptr<policy::LiveEngine> live);

// The caller as the verified token names it; empty when unauthenticated.
std::string requestIdentity(const mcp::CallToolRequest& req);
// The session's initialize clientInfo; empty fields without a session.
mcp::ClientInfo requestClientInfo(const mcp::CallToolRequest& req);
// The X-Velmo-Request-ID header (first value); empty when absent.
std::string requestID(const mcp::CallToolRequest& req);

}  // namespace velmo::tools
