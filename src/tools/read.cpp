/*
 * Builds the three read tools of a table: search, aggregate and fetch by primary key. Each
 * definition pairs an input schema, drawn from the columns the engine shows for the table, with a
 * handler that decodes the arguments, fills a callInfo and hands runQuery a closure that builds
 * the plan. runQuery is their common path: it picks the engine for the call, checks the identity
 * against the table, builds the plan, opens the audit entry, executes and encodes the rows. The
 * order matters: no plan is built for a refused identity, and no query runs until beginCall lets
 * it through.
 */
#include <nlohmann/json.hpp>

#include "query/build.h"
#include "tools/args.h"
#include "tools/encode.h"
#include "tools/internal.h"

namespace velmo::tools {
namespace {

using Clock = std::chrono::steady_clock;
using PlanBuilder = std::function<Result<query::QueryPlan>()>;

// Published as the enum of op in each filters schema. checkClosed reads no enums, so this list
// only tells clients what they may send; an operator left out here is one they never hear of.
const std::vector<std::string> kOperators = {"eq", "neq", "in",    "gt",      "gte",
                                             "lt", "lte", "ilike", "is_null", "not_null"};

std::vector<std::string> columnNames(const std::vector<schema::Column>& cols) {
  std::vector<std::string> names;
  names.reserve(cols.size());
  for (const auto& c : cols) names.push_back(c.Name);
  return names;
}

// value gets an empty schema, which accepts any JSON, because the operand's shape depends on op.
// It is not among the required names, since is_null and not_null need no operand.
nlohmann::json filtersSchema(const std::vector<std::string>& visible) {
  nlohmann::json item = objectSchema({{"column", {{"type", "string"}, {"enum", visible}}},
                                      {"op", {{"type", "string"}, {"enum", kOperators}}},
                                      {"value", nlohmann::json::object()}},
                                     std::vector<std::string>{"column", "op"});
  return {{"type", "array"}, {"items", item}};
}

// The caller chooses the columns because an aggregate may also sort by its computed result, which
// is no column of the table.
nlohmann::json orderSchema(const std::vector<std::string>& columns) {
  nlohmann::json item =
      objectSchema({{"column", {{"type", "string"}, {"enum", columns}}}, {"desc", {{"type", "boolean"}}}},
                   std::vector<std::string>{"column"});
  return {{"type", "array"}, {"items", item}};
}

// Runs a validated read plan and records its one audit entry.
Result<mcp::CallToolResult> runQuery(const Context& ctx, const Shared& s, const PlanBuilder& build, callInfo info) {
  auto start = Clock::now();
  // On failure callEngine has already written the audit entry, so its result is returned as it is;
  // logging here would record the call twice.
  auto current = callEngine(ctx, s, info, start);
  if (!current) return std::move(current.error());
  // The reference borrows from the shared_ptr in current, which therefore has to stay in scope
  // until the last use of engine below.
  const auto& engine = **current;
  if (!engine.IdentityAllowed(info.caller(), info.Table)) {
    std::string reason =
        fmt::format("identity {} is not authorized for table {}", quote(info.Identity), quote(info.Table));
    // The audit entry names the identity and the reason, while the caller is told only that the
    // table is not available.
    logCall(s, info, start, audit::kBlocked, reason, reason, 0);
    return mcp::CallToolResult::Error(fmt::format("table {} is not available", quote(info.Table)));
  }
  auto plan = build();
  if (!plan) {
    logCall(s, info, start, audit::kBlocked, plan.error().message(), plan.error().message(), 0);
    return mcp::CallToolResult::Error(plan.error().message());
  }
  audit::Pending pending;
  // Runs after the plan has been built, so the refusals above leave one finished entry and no
  // pending one, and before Execute, so a query whose entry cannot be stored is not run.
  if (auto refused = beginCall(s, info, start, false, pending)) return *refused;
  auto queryCtx = Context::WithTimeout(ctx, engine.QueryTimeout());
  auto rs = s.Executor->Execute(queryCtx, *plan);
  // The result is complete once Execute returns; cancelling here releases the timeout on the
  // success path and the error path alike.
  queryCtx.Cancel();
  if (!rs) {
    // The audit entry keeps the raw error text; the caller gets what callerError makes of it.
    // Passing pending ties this entry to the one beginCall opened.
    logCall(s, info, start, audit::kError, rs.error().message(), "", 0, pending);
    return mcp::CallToolResult::Error(callerError(s, info, rs.error()));
  }
  // The driver fetched one row past the limit: its presence says more rows exist.
  bool truncated = plan->Limit >= 1 && static_cast<int64_t>(rs->Rows.size()) > plan->Limit;
  // With a Limit of 50 and 51 rows fetched, the last row is dropped and truncated is true; with
  // exactly 50 it stays false. A Limit below 1 cuts nothing.
  if (truncated) rs->Rows.resize(static_cast<size_t>(plan->Limit));
  auto rowCount = static_cast<int64_t>(rs->Rows.size());
  std::string payload = "{\"rows\":";
  appendRows(payload, rs->Columns, rs->Rows);
  // The closing }}} is the end of the last placeholder plus an escaped brace, which closes the
  // object opened before the rows. fmt prints the bool as true or false, so it is valid JSON.
  payload += fmt::format(",\"row_count\":{},\"truncated\":{}}}", rowCount, truncated);

  std::string message = plan->Agg
                            ? fmt::format("returned {} aggregate row(s)", rowCount)
                            : fmt::format("returned {} row(s) with {} visible column(s)", rowCount, rs->Columns.size());
  logCall(s, info, start, audit::kAllowed, message, "", rowCount, pending);
  return mcp::CallToolResult::Structured(std::move(payload));
}

}  // namespace

Definition searchDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table) {
  auto visible = columnNames(s->Engine->VisibleColumns(table.Name));
  Definition d;
  d.Tool.Name = "search_" + table.Name;
  d.Tool.Description =
      describeTable(fmt::format("Search rows in {}, with optional filters, ordering, limit and offset.", table.Name),
                    table, s->Engine->VisibleColumns(table.Name));
  d.Tool.InputSchema = objectSchema({{"filters", filtersSchema(visible)},
                                     {"order_by", orderSchema(visible)},
                                     {"limit", {{"type", "integer"}, {"minimum", 1}}},
                                     {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                                    std::nullopt);
  // Copied because the handler outlives this call, and with it the table reference.
  std::string name = d.Tool.Name, tableName = table.Name;
  d.Handler = [s, name, tableName](const Context& ctx, const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    auto args = decodeSearchArgs(req.Arguments);
    if (!args) return invalidArguments(args.error());
    callInfo info = makeCallInfo(req, name, tableName);
    info.Params = toJSON(*args);
    // The closure may capture args by reference because runQuery calls it before returning. Absent
    // filters and ordering reach the builder as empty vectors.
    return runQuery(
        ctx, *s,
        [&]() {
          return query::BuildSearch(*s->Model, *s->Engine, tableName,
                                    args->Filters.value_or(std::vector<query::FilterInput>{}), args->Limit,
                                    args->Offset, args->OrderBy.value_or(std::vector<query::OrderInput>{}));
        },
        std::move(info));
  };
  return d;
}

Definition aggregateDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table) {
  auto visibleCols = s->Engine->VisibleColumns(table.Name);
  auto visible = columnNames(visibleCols);
  auto orderColumns = visible;
  // Added to the ordering columns only, so filters, group_by and column still offer just the
  // table's visible columns.
  orderColumns.push_back("value");
  Definition d;
  d.Tool.Name = "aggregate_" + table.Name;
  d.Tool.Description = describeTable(
      fmt::format("Run an aggregate (count/sum/avg/min/max) over {}, with optional grouping, filters, ordering and "
                  "limit. Order by \"value\" to rank by the computed aggregate result (e.g. top N groups by count).",
                  table.Name),
      table, visibleCols);
  d.Tool.InputSchema =
      objectSchema({{"function", {{"type", "string"}, {"enum", {"count", "sum", "avg", "min", "max"}}}},
                    {"column", {{"type", "string"}, {"enum", visible}}},
                    {"group_by", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", visible}}}}},
                    {"filters", filtersSchema(visible)},
                    {"order_by", orderSchema(orderColumns)},
                    {"limit", {{"type", "integer"}, {"minimum", 1}}},
                    {"offset", {{"type", "integer"}, {"minimum", 0}}}},
                   std::vector<std::string>{"function"});
  std::string name = d.Tool.Name, tableName = table.Name;
  d.Handler = [s, name, tableName](const Context& ctx, const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    auto args = decodeAggregateArgs(req.Arguments);
    if (!args) return invalidArguments(args.error());
    callInfo info = makeCallInfo(req, name, tableName);
    info.Params = toJSON(*args);
    return runQuery(
        ctx, *s,
        [&]() {
          return query::BuildAggregate(*s->Model, *s->Engine, tableName, args->Function, args->Column,
                                       args->GroupBy.value_or(std::vector<std::string>{}),
                                       args->Filters.value_or(std::vector<query::FilterInput>{}),
                                       args->OrderBy.value_or(std::vector<query::OrderInput>{}), args->Limit,
                                       args->Offset);
        },
        std::move(info));
  };
  return d;
}

Definition getByPKDefinition(const std::shared_ptr<const Shared>& s, const schema::Table& table) {
  auto visibleCols = s->Engine->VisibleColumns(table.Name);
  std::vector<std::string> visiblePK;
  // The key is the outer loop, so visiblePK follows the order of the key and not that of the
  // visible columns.
  for (const auto& k : table.PrimaryKey)
    for (const auto& c : visibleCols)
      if (c.Name == k) visiblePK.push_back(k);
  Definition d;
  d.Tool.Name = "get_" + table.Name + "_by_pk";
  d.Tool.Description = describeTable(
      fmt::format("Fetch a single row from {}, by primary key. Returns 0 or 1 row.", table.Name), table, visibleCols);
  d.Tool.InputSchema = objectSchema(propertiesForColumns(*s->Engine, *s->Model, visiblePK, table), table.PrimaryKey);
  std::string name = d.Tool.Name, tableName = table.Name;
  d.Handler = [s, name, tableName](const Context& ctx, const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    auto keys = decodeObject(req.Arguments);
    if (!keys) return invalidArguments(keys.error());
    callInfo info = makeCallInfo(req, name, tableName);
    bool noArgs = !req.Arguments || req.Arguments->is_null();
    // decodeObject turns absent and null arguments into an empty map; the audit entry records both
    // as null instead.
    info.Params = noArgs ? nlohmann::ordered_json(nullptr) : toJSON(*keys);
    return runQuery(
        ctx, *s, [&]() { return query::BuildGetByPK(*s->Model, *s->Engine, tableName, *keys); }, std::move(info));
  };
  return d;
}

}  // namespace velmo::tools
