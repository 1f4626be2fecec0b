/*
 * Assembles a connector's tool catalogue and holds the steps its handlers share.
 * GenerateForConnector puts the connector's parts into one Shared object, collects the definitions
 * built from it, and wraps their handlers so that arguments the schema closes off are refused
 * first. During a call, makeCallInfo gathers the caller's details, callEngine picks the access
 * rules, beginCall opens the audit entry and logCall completes it. MayCall and ToolView apply the
 * access recorded with each definition when tools are listed, so a listing follows the same kind
 * of rules as the calls.
 */
#include "tools/tools.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tools/internal.h"

namespace velmo::tools {

std::string requestIdentity(const mcp::CallToolRequest& req) {
  return req.Extra.Token ? req.Extra.Token->UserID : std::string();
}

mcp::ClientInfo requestClientInfo(const mcp::CallToolRequest& req) { return req.Client.value_or(mcp::ClientInfo{}); }

std::string requestID(const mcp::CallToolRequest& req) { return req.Extra.Header.Get("X-Velmo-Request-ID"); }

// Collects the caller's details once, so that each audit entry of the call carries the same ones.
// Without a token, Identity stays empty and Role unset, which callEngine takes as an
// unauthenticated call. Params is left for the handler to fill after decoding.
callInfo makeCallInfo(const mcp::CallToolRequest& req, std::string tool, std::string table) {
  callInfo info;
  info.Tool = std::move(tool);
  info.Table = std::move(table);
  auto client = requestClientInfo(req);
  info.ClientName = client.Name;
  info.ClientVersion = client.Version;
  info.Identity = requestIdentity(req);
  if (req.Extra.Token) info.Role = req.Extra.Token->Role;
  info.RequestID = requestID(req);
  // One id for the pending row and the completed entry of the call, and for its error text.
  if (info.RequestID.empty()) info.RequestID = audit::NewRequestID();
  return info;
}

namespace {

// Used for both the pending and the completed entry, so the two agree on these fields. Verdict,
// message, duration and row count are known only at the end and are set by logCall.
audit::Entry entryFor(const Shared& s, const callInfo& info) {
  audit::Entry e;
  e.RequestID = info.RequestID;
  e.ConnectorID = s.ConnectorID;
  e.Tool = info.Tool;
  e.Table = info.Table;
  e.Params = info.Params;
  e.ClientName = info.ClientName;
  e.ClientVersion = info.ClientVersion;
  e.Identity = info.Identity;
  return e;
}

// A steady clock is not moved by changes to the system time, so the difference cannot be negative.
// Fractions are cut off: 1.9 ms is logged as 1.
int64_t elapsedMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Does nothing without a logger. A call that stopped before beginCall has no pending entry to
// pass; a later one hands over what beginCall stored.
void logCall(const Shared& s, const callInfo& info, std::chrono::steady_clock::time_point start, const char* verdict,
             const std::string& message, const std::string& blockedReason, int64_t rowCount,
             const audit::Pending& pending) {
  audit::Entry e = entryFor(s, info);
  e.Verdict = verdict;
  e.Message = message;
  e.BlockedReason = blockedReason;
  e.DurationMS = elapsedMS(start);
  e.RowCount = rowCount;
  if (s.Logger) s.Logger->Log(e, pending);
}

// An empty return means go on; a value is the finished answer, and the caller must return it
// without running anything. Without a logger the call goes on with an empty pending.
std::optional<mcp::CallToolResult> beginCall(const Shared& s, const callInfo& info,
                                             std::chrono::steady_clock::time_point start, bool mutation,
                                             audit::Pending& pending) {
  // Cleared first, so that the early returns never leave the caller with the value of an earlier
  // call.
  pending = {};
  if (!s.Logger) return std::nullopt;
  auto begun = s.Logger->Begin(entryFor(s, info), mutation);
  if (begun) {
    pending = *begun;
    return std::nullopt;
  }
  logCall(s, info, start, audit::kError, begun.error().message(), "", 0);
  return mcp::CallToolResult::Error("call refused: the audit entry could not be stored, so nothing was run");
}

// Unauthenticated calls, and connectors without Live, use the engine fixed at set-up; a role alone
// is enough to ask Live. When Live fails the call is refused instead of falling back to s.Engine,
// whose identity policies may be out of date. The failure is logged here, so callers only pass the
// result on.
std::expected<std::shared_ptr<const policy::Engine>, mcp::CallToolResult> callEngine(
    const Context& ctx, const Shared& s, const callInfo& info, std::chrono::steady_clock::time_point start) {
  if (!s.Live || (info.Identity.empty() && !info.Role)) return s.Engine;
  auto engine = s.Live->Current(ctx);
  if (engine) return *engine;
  // The cause may carry the store's connection details: it goes to the audit entry only.
  std::string reason = "call refused, access rules unavailable: " + engine.error().message();
  logCall(s, info, start, audit::kError, reason, reason, 0);
  return std::unexpected(mcp::CallToolResult::Error(
      "call refused: the access rules for this call could not be read from the admin store; try again later"));
}

// Returns a tool result marked as an error, not a failed Result, so the client reads the reason as
// the tool's answer.
mcp::CallToolResult invalidArguments(const Error& e) {
  return mcp::CallToolResult::Error("invalid arguments: " + e.message());
}

// Errors other than an outage reach the caller word for word. For an outage the caller gets only
// the request id, which also stands in the log line and the audit entry, so the cause can be
// looked up from it.
std::string callerError(const Shared& s, const callInfo& info, const Error& e) {
  if (e.kind() != ErrorKind::kUnavailable) return e.message();
  // An outage fails every call the same way: one line per second per connector and cause, with a count.
  static log::Throttle throttle;
  // The throttle is shared by all connectors, so the key starts with the connector id; the newline
  // keeps id and message apart.
  throttle.Write(s.ConnectorID + '\n' + e.message(), log::Level::kError, "database unavailable",
                 {{"connector", s.ConnectorID}, {"tool", info.Tool}, {"request_id", info.RequestID}, {"error", e}});
  return fmt::format("database unavailable (request id {})", quote(info.RequestID));
}

// Absent and null arguments count as an empty object. Other non-objects fail with their JSON type,
// so [1] gives "expected a JSON object, got array".
Result<std::map<std::string, nlohmann::json>> decodeObject(const std::optional<nlohmann::json>& args) {
  std::map<std::string, nlohmann::json> out;
  if (!args || args->is_null()) return out;
  if (!args->is_object()) return Fail("expected a JSON object, got {}", args->type_name());
  for (const auto& [k, v] : args->items()) out[k] = v;
  return out;
}

namespace {

// Checks arguments against what the tool's input schema closes off: keys an object schema does
// not list when it forbids others, and integers below a schema's minimum. Everything else (types,
// columns, operators) is checked where the arguments are decoded and the plan is validated.
Status checkClosed(const nlohmann::json& value, const nlohmann::json& schema, const std::string& path) {
  // A schema that is not an object, such as a bare true, closes nothing off and ends the descent.
  if (!schema.is_object()) return {};
  if (value.is_object()) {
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    // Only a literal false closes the object; a missing additionalProperties, or one that is
    // itself a schema, lets unlisted keys through.
    bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (const auto& [key, v] : value.items()) {
      const nlohmann::json* sub = nullptr;
      if (props != schema.end() && props->is_object())
        if (auto it = props->find(key); it != props->end()) sub = &*it;
      // The path grows on the way down: for {"filters":[{"colum":"id"}]} it is filters, then
      // filters[0], then filters[0].colum, which is what the error names.
      std::string at = path.empty() ? key : path + "." + key;
      if (sub == nullptr && closed) {
        std::string names;
        if (props != schema.end() && props->is_object())
          for (const auto& [name, _] : props->items()) names += (names.empty() ? "" : ", ") + name;
        return Fail("unknown argument {} (allowed here: {})", quote(at), names.empty() ? "none" : names);
      }
      // A null under a listed key counts as not given, so no minimum applies to it. An unlisted
      // key was refused above, even when null.
      if (sub != nullptr && !v.is_null())
        if (auto st = checkClosed(v, *sub, at); !st) return st;
    }
  } else if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < value.size(); ++i)
        if (auto st = checkClosed(value[i], *items, fmt::format("{}[{}]", path, i)); !st) return st;
  } else if (value.is_number_integer()) {
    auto min = schema.find("minimum");
    if (min != schema.end() && min->is_number_integer()) {
      auto least = min->get<int64_t>();
      // The parser stores non-negative integers as unsigned, and reading one above the int64 range
      // as signed would make it look negative. So a limit of 0 against minimum 1 is compared
      // unsigned and refused, while an offset of -1 against 0 takes the signed branch.
      bool below = value.is_number_unsigned() ? least > 0 && value.get<uint64_t>() < static_cast<uint64_t>(least)
                                              : value.get<int64_t>() < least;
      if (below) return Fail("{} must be at least {}, got {}", path, least, value.dump());
    }
  }
  return {};
}

// The tool refuses arguments its schema closes off, naming the argument, before anything runs.
void refuseClosedArguments(Definition& d) {
  // The wrapped handler keeps its own copy of the schema, since d is moved around afterwards; the
  // shared_ptr lets copies of the handler share it.
  auto schema = std::make_shared<const nlohmann::json>(d.Tool.InputSchema);
  d.Handler = [schema, next = std::move(d.Handler)](const Context& ctx,
                                                    const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    // Arguments that are not an object pass through to the handler, whose own decoding deals with
    // them.
    if (req.Arguments && req.Arguments->is_object())
      if (auto st = checkClosed(*req.Arguments, *schema, ""); !st) return invalidArguments(st.error());
    return next(ctx, req);
  };
}

}  // namespace

std::vector<Definition> GenerateForConnector(const std::string& connectorID,
                                             std::shared_ptr<const schema::SchemaModel> model,
                                             std::shared_ptr<const policy::Engine> engine,
                                             std::shared_ptr<driver::Executor> executor,
                                             std::shared_ptr<audit::Logger> logger,
                                             std::shared_ptr<policy::LiveEngine> live) {
  auto s = std::make_shared<Shared>();
  s->ConnectorID = connectorID;
  s->Model = std::move(model);
  s->Engine = std::move(engine);
  s->Logger = std::move(logger);
  s->Live = std::move(live);
  // Copied, not moved, because the two casts below still need executor. Each cast gives null when
  // the driver lacks that interface, and the null is what leaves those tools out.
  s->Executor = executor;
  s->Mutator = std::dynamic_pointer_cast<driver::Mutator>(executor);
  s->Caller = std::dynamic_pointer_cast<driver::ProcedureCaller>(executor);
  std::shared_ptr<const Shared> shared = s;

  std::vector<Definition> defs;
  auto add = [&](Definition d, Access::Kind need, const std::string& object, std::string verb = "") {
    d.Access = {need, object, std::move(verb)};
    defs.push_back(std::move(d));
  };
  for (const auto& table : shared->Engine->ExposedTables()) {
    add(searchDefinition(shared, table), Access::Kind::kRead, table.Name);
    add(aggregateDefinition(shared, table), Access::Kind::kRead, table.Name);
    if (!table.PrimaryKey.empty()) add(getByPKDefinition(shared, table), Access::Kind::kRead, table.Name);
    if (shared->Mutator) {
      for (auto& d : mutationDefinitions(shared, table)) defs.push_back(std::move(d));  // each names its verb
    }
  }
  if (shared->Caller) {
    for (const auto& proc : shared->Engine->ExposedProcedures())
      add(procedureDefinition(shared, proc), Access::Kind::kProcedure, proc.Name);
  }
  defs.push_back(schemaOverviewDefinition(shared));
  // Wrapping happens once, at the end, so it also covers the definitions that did not go through
  // add. An empty handler is left empty, because a wrapper would make it look callable.
  for (auto& d : defs)
    if (d.Handler) refuseClosedArguments(d);
  return defs;
}

bool MayCall(const policy::Engine& engine, const policy::Caller& identity, const Access& access) {
  switch (access.Need) {
    case Access::Kind::kRead:
      return engine.IdentityAllowed(identity, access.Object);
    case Access::Kind::kMutate:
      // A mutation needs both the grant on the table and the one for its verb.
      return engine.IdentityAllowed(identity, access.Object) &&
             engine.IdentityCanMutate(identity, access.Object, access.Verb);
    case Access::Kind::kProcedure:
      return engine.ProcedureIdentityAllowed(identity, access.Object) && !engine.IdentityReadOnly(identity);
    case Access::Kind::kAny:
      return true;
  }
  return true;
}

mcp::ToolViewFn ToolView(const std::vector<Definition>& defs, std::shared_ptr<const policy::Engine> engine,
                         std::shared_ptr<policy::LiveEngine> live) {
  // One map serves the view and all filters made from it. std::less<> lets find take the
  // string_view without building a string.
  auto access = std::make_shared<std::map<std::string, Access, std::less<>>>();
  for (const auto& d : defs) (*access)[d.Tool.Name] = d.Access;
  return [access, engine = std::move(engine), live = std::move(live)](
             const Context& ctx, const mcp::TokenInfo& token) -> Result<mcp::ToolFilter> {
    if (token.UserID.empty() && !token.Role) return mcp::ToolFilter{};
    std::shared_ptr<const policy::Engine> current = engine;
    if (live) {
      auto e = live->Current(ctx);
      if (!e) return Fail(e.error());
      current = *e;
    }
    // The filter holds the engine it was made with, so one listing is judged by one state of the
    // policies. The role's string_view points into the captured copy of token.
    return mcp::ToolFilter([access, current, token](std::string_view name) {
      auto it = access->find(name);
      policy::Caller caller =
          token.Role ? policy::Caller(token.UserID, std::string_view(*token.Role)) : policy::Caller(token.UserID);
      return it == access->end() || MayCall(*current, caller, it->second);
    });
  };
}

}  // namespace velmo::tools
