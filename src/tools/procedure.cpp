/*
 * Offers one stored procedure as a tool and runs its calls. The definition takes its parameters
 * from the procedure's policy and their types from the schema; the handler turns the arguments
 * into a call plan and hands it to runProcedure. There the identity checks come first, then the
 * pending audit entry, then the database call, and the outcome completes that entry.
 */
#include <nlohmann/json.hpp>

#include "query/build.h"
#include "tools/args.h"
#include "tools/encode.h"
#include "tools/internal.h"

namespace velmo::tools {
namespace {

using Clock = std::chrono::steady_clock;

Result<mcp::CallToolResult> runProcedure(const Context& ctx, const Shared& s, const query::ProcedureCallPlan& call,
                                         const callInfo& info) {
  auto start = Clock::now();
  auto current = callEngine(ctx, s, info, start);
  if (!current) return std::move(current.error());
  const auto& engine = **current;
  // Used for both identity refusals below, so the caller reads the same text in either case and
  // only the audit entry tells them apart.
  auto refuse = [&](const std::string& reason) {
    logCall(s, info, start, audit::kBlocked, reason, reason, 0);
    return mcp::CallToolResult::Error(fmt::format("procedure {} is not available", quote(call.Name)));
  };
  if (!engine.ProcedureIdentityAllowed(info.caller(), call.Name))
    return refuse(
        fmt::format("identity {} is not authorized for procedure {}", quote(info.Identity), quote(call.Name)));
  // Applies even to an identity that the check above has allowed for this procedure.
  if (engine.IdentityReadOnly(info.caller()))
    return refuse(fmt::format(
        "identity {} is read-only and may not call procedures (procedures have no read/write classification of their "
        "own)",
        quote(info.Identity)));
  // A procedure may change data: its entry is stored as pending before it runs.
  audit::Pending pending;
  if (auto refused = beginCall(s, info, start, true, pending)) return *refused;
  auto queryCtx = Context::WithTimeout(ctx, engine.QueryTimeout());
  auto rs = s.Caller->CallProcedure(queryCtx, call);
  queryCtx.Cancel();
  if (!rs) {
    logCall(s, info, start, audit::kError, rs.error().message(), "", 0, pending);
    return mcp::CallToolResult::Error(callerError(s, info, rs.error()));
  }
  // Only returned rows are counted, so a procedure that changes data but returns nothing is logged
  // with 0.
  auto rowCount = static_cast<int64_t>(rs->Rows.size());
  std::string payload = "{\"rows\":";
  appendRows(payload, rs->Columns, rs->Rows);
  payload += fmt::format(",\"row_count\":{}}}", rowCount);
  logCall(s, info, start, audit::kAllowed, fmt::format("procedure returned {} row(s)", rowCount), "", rowCount,
          pending);
  return mcp::CallToolResult::Structured(std::move(payload));
}

}  // namespace

Definition procedureDefinition(const std::shared_ptr<const Shared>& s, const schema::Procedure& proc) {
  auto policy = s->Engine->ProcedurePolicy(proc.Name);
  Definition d;
  d.Tool.Name = "call_" + proc.Name;
  d.Tool.Description = fmt::format("Call stored procedure {}.", proc.Name);
  if (std::string comment = asSentence(proc.Comment); !comment.empty()) d.Tool.Description += " " + comment;
  nlohmann::json props = nlohmann::json::object();
  // A procedure parameter that the policy does not list gets no property, and since objectSchema
  // rules out additional properties, the schema does not admit it.
  for (const auto& name : policy.Params) {
    for (const auto& p : proc.Params)
      if (p.Name == name) props[name] = typeFragment(p.Type);
  }
  // Every parameter in the policy's list is required.
  d.Tool.InputSchema = objectSchema(props, policy.Params);
  std::string toolName = d.Tool.Name, procName = proc.Name;
  // Decoded arguments lie in a map sorted by name, so the policy's parameter order has to be
  // carried along separately for the call plan.
  std::vector<std::string> order = policy.Params;
  d.Handler = [s, toolName, procName, order](const Context& ctx,
                                             const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    auto args = decodeObject(req.Arguments);
    if (!args) return invalidArguments(args.error());
    query::ProcedureCallPlan call = query::BuildProcedureCall(procName, *args, order);
    callInfo info = makeCallInfo(req, toolName, "");
    info.Params = toJSON(*args);
    return runProcedure(ctx, *s, call, info);
  };
  return d;
}

}  // namespace velmo::tools
