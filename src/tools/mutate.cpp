/*
 * Builds the create, update and soft-delete tools of one table and runs their calls. The engine of
 * generation decides which tools exist and what their schemas offer; the current engine decides at
 * each call whether this caller may use them. A handler decodes the arguments, records the audit
 * facts and passes runMutation a function that builds the plan. runMutation then keeps a fixed
 * order: identity checks, plan, pending audit entry, database, final audit entry. Changing that
 * order changes what callers can learn and what the audit trail holds.
 */
#include <nlohmann/json.hpp>

#include "query/build.h"
#include "tools/args.h"
#include "tools/encode.h"
#include "tools/internal.h"

namespace velmo::tools {
namespace {

using Clock = std::chrono::steady_clock;
using MutationBuilder = std::function<Result<query::MutationPlan>()>;

// Takes a builder instead of a finished plan so that the plan is made only after the caller has
// passed both identity checks. An unauthorized caller therefore sees no plan errors, which could
// tell something about the table. Refusals and failures come back as error results for the caller
// to read, not as a failed Result.
Result<mcp::CallToolResult> runMutation(const Context& ctx, const Shared& s, const MutationBuilder& build,
                                        const callInfo& info) {
  auto start = Clock::now();
  auto current = callEngine(ctx, s, info, start);
  // callEngine has already logged this refusal, so another logCall here would record the call
  // twice.
  if (!current) return std::move(current.error());
  const auto& engine = **current;
  if (!engine.IdentityAllowed(info.caller(), info.Table)) {
    std::string reason =
        fmt::format("identity {} is not authorized for table {}", quote(info.Identity), quote(info.Table));
    // The audit entry names the identity and the real reason; the caller reads only that the table
    // is not available.
    logCall(s, info, start, audit::kBlocked, reason, reason, 0);
    return mcp::CallToolResult::Error(fmt::format("table {} is not available", quote(info.Table)));
  }
  // info.Op must be set by the handler before this point, since it selects the permission that is
  // checked.
  if (!engine.IdentityCanMutate(info.caller(), info.Table, info.Op)) {
    std::string reason =
        fmt::format("identity {} is not authorized to {} table {}", quote(info.Identity), info.Op, quote(info.Table));
    logCall(s, info, start, audit::kBlocked, reason, reason, 0);
    return mcp::CallToolResult::Error(
        fmt::format("operation {} is not available on table {}", quote(info.Op), quote(info.Table)));
  }
  auto plan = build();
  if (!plan) {
    // Logged as blocked, not as an error, because nothing has been sent to the database yet.
    logCall(s, info, start, audit::kBlocked, plan.error().message(), plan.error().message(), 0);
    return mcp::CallToolResult::Error(plan.error().message());
  }
  audit::Pending pending;
  // The last step before the database. From here on every logCall must be given pending, or the
  // stored entry would not be completed.
  if (auto refused = beginCall(s, info, start, true, pending)) return *refused;
  auto queryCtx = Context::WithTimeout(ctx, engine.QueryTimeout());
  auto res = s.Mutator->Mutate(queryCtx, *plan);
  queryCtx.Cancel();
  if (!res) {
    // The audit entry gets the driver's full text, while callerError decides how much of it the
    // caller reads.
    logCall(s, info, start, audit::kError, res.error().message(), "", 0, pending);
    return mcp::CallToolResult::Error(callerError(s, info, res.error()));
  }
  // A cap of 0 or less turns this check off. With a cap of 1 and 2 affected rows, the caller gets
  // an error instead of the rows, and the audit entry carries the count 2.
  if (plan->MaxAffectedRows > 0 && res->AffectedRows > plan->MaxAffectedRows) {
    std::string msg = fmt::format("mutation affected {} rows, exceeding max_affected_rows {}", res->AffectedRows,
                                  plan->MaxAffectedRows);
    logCall(s, info, start, audit::kError, msg, "", res->AffectedRows, pending);
    return mcp::CallToolResult::Error(msg);
  }
  // Joined as text because appendRows already writes finished JSON. One returned row gives, for
  // example, {"rows":[{"id":7}],"row_count":1,"affected_rows":1}; the doubled brace in the format
  // string prints the closing one.
  std::string payload = "{\"rows\":";
  appendRows(payload, res->Columns, res->Rows);
  payload += fmt::format(",\"row_count\":{},\"affected_rows\":{}}}", res->Rows.size(), res->AffectedRows);
  logCall(s, info, start, audit::kAllowed,
          fmt::format("affected {} row(s), returned {} row(s)", res->AffectedRows, res->Rows.size()), "",
          res->AffectedRows, pending);
  return mcp::CallToolResult::Structured(std::move(payload));
}

// Fills in what the three tools share; the caller still has to add the input schema and the
// handler. descFormat is parsed at run time, so its placeholders are not checked by the compiler:
// it may use only {}, once, for the table name.
Definition tableTool(const std::shared_ptr<const Shared>& s, const schema::Table& table, std::string_view verb,
                     std::string name, std::string descFormat) {
  Definition d;
  d.Access = {Access::Kind::kMutate, table.Name, std::string(verb)};
  d.Tool.Name = std::move(name);
  d.Tool.Description =
      describeTable(fmt::format(fmt::runtime(descFormat), table.Name), table, s->Engine->VisibleColumns(table.Name));
  return d;
}

}  // namespace

std::vector<Definition> mutationDefinitions(const std::shared_ptr<const Shared>& s, const schema::Table& table) {
  std::vector<Definition> defs;
  const auto& engine = *s->Engine;
  const auto& model = *s->Model;
  std::string tableName = table.Name;
  if (engine.CanCreate(table.Name)) {
    auto create = engine.CreatePolicy(table.Name);
    Definition d = tableTool(s, table, policy::kVerbCreate, "create_" + table.Name,
                             "Create one row in {}. Only policy-allowed columns can be set.");
    d.Tool.InputSchema =
        objectSchema(propertiesForColumns(engine, model, create.AllowedColumns, table), create.RequiredColumns);
    std::string name = d.Tool.Name;
    // The handler outlives this function, so it holds the shared state by shared pointer and the
    // names as copies. Capturing table or d by reference would leave it dangling.
    d.Handler = [s, name, tableName](const Context& ctx,
                                     const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
      auto values = decodeObject(req.Arguments);
      if (!values) return invalidArguments(values.error());
      callInfo info = makeCallInfo(req, name, tableName);
      info.Op = "create";
      info.Params = toJSON(*values);
      // Capturing by reference is enough for the builder, since runMutation calls it before
      // returning and does not keep it.
      return runMutation(
          ctx, *s, [&]() { return query::BuildCreate(*s->Model, *s->Engine, tableName, *values); }, info);
    };
    defs.push_back(std::move(d));
  }
  if (engine.CanUpdate(table.Name)) {
    auto update = engine.UpdatePolicy(table.Name);
    Definition d = tableTool(s, table, policy::kVerbUpdate, "update_" + table.Name + "_by_pk",
                             "Update one row in {} by primary key. Only policy-allowed columns can be changed.");
    nlohmann::json pk = objectSchema(pkProperties(engine, model, table), table.PrimaryKey);
    // No required list: the caller sends only the columns to change.
    nlohmann::json values =
        objectSchema(propertiesForColumns(engine, model, update.AllowedColumns, table), std::nullopt);
    // Key and new values sit in separate objects, so a column that occurs in both cannot clash.
    d.Tool.InputSchema = objectSchema({{"pk", pk}, {"values", values}}, std::vector<std::string>{"pk", "values"});
    std::string name = d.Tool.Name;
    d.Handler = [s, name, tableName](const Context& ctx,
                                     const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
      auto args = decodeUpdateByPKArgs(req.Arguments);
      if (!args) return invalidArguments(args.error());
      callInfo info = makeCallInfo(req, name, tableName);
      info.Op = "update";
      info.Params = toJSON(*args);
      using Map = std::map<std::string, nlohmann::json>;
      return runMutation(
          ctx, *s,
          [&]() {
            // A missing pk or values object reaches the plan builder as an empty map, and the
            // builder judges it.
            return query::BuildUpdateByPK(*s->Model, *s->Engine, tableName, args->PK.value_or(Map{}),
                                          args->Values.value_or(Map{}));
          },
          info);
    };
    defs.push_back(std::move(d));
  }
  if (engine.CanDelete(table.Name)) {
    Definition d = tableTool(s, table, policy::kVerbDelete, "soft_delete_" + table.Name + "_by_pk",
                             "Soft-delete one row from {}, by primary key. The configured soft-delete column is set by "
                             "Velmo, not by the caller.");
    // The key columns are the top-level arguments here, not nested under "pk" as for updates,
    // which is why the handler decodes a plain object.
    d.Tool.InputSchema = objectSchema(pkProperties(engine, model, table), table.PrimaryKey);
    std::string name = d.Tool.Name;
    d.Handler = [s, name, tableName](const Context& ctx,
                                     const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
      auto keys = decodeObject(req.Arguments);
      if (!keys) return invalidArguments(keys.error());
      callInfo info = makeCallInfo(req, name, tableName);
      info.Op = "delete";
      info.Params = toJSON(*keys);
      return runMutation(
          ctx, *s, [&]() { return query::BuildSoftDeleteByPK(*s->Model, *s->Engine, tableName, *keys); }, info);
    };
    defs.push_back(std::move(d));
  }
  return defs;
}

}  // namespace velmo::tools
