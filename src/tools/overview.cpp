/*
 * Answers the schema_overview tool with one JSON document of the relations and procedures this
 * caller may see. The lists of candidates are fixed when the tool is generated; each call filters
 * them through the engine callEngine returns, so identity rules are applied afresh. Relations are
 * described by tableOverview, which applies the same identity to the targets of references, so a
 * hidden table is not revealed through a key that points to it. The call is audited like the
 * others, with the number of listed objects as its row count.
 */
#include <nlohmann/json.hpp>

#include "tools/internal.h"

namespace velmo::tools {
namespace {

using Clock = std::chrono::steady_clock;

bool visibleIn(const policy::Engine& engine, const std::string& table, const std::string& column) {
  for (const auto& c : engine.VisibleColumns(table))
    if (c.Name == column) return true;
  return false;
}

// Foreign keys whose referenced relation the identity may read and whose referenced columns are
// all visible.
nlohmann::ordered_json relationForeignKeys(const policy::Engine& engine, const schema::Table& table,
                                           const policy::Caller& identity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& fk : table.ForeignKeys) {
    if (!engine.IsExposed(fk.RefTable) || !engine.IdentityAllowed(identity, fk.RefTable)) continue;
    bool allVisible = true;
    // One hidden column drops the whole key. For a key to (x, y) with y hidden, nothing is listed
    // here, although the column paired with x still shows its own reference in tableOverview,
    // which judges columns one by one.
    for (const auto& c : fk.RefColumns) allVisible = allVisible && visibleIn(engine, fk.RefTable, c);
    if (!allVisible) continue;
    out.push_back({{"columns", fk.Columns}, {"ref_table", fk.RefTable}, {"ref_columns", fk.RefColumns}});
  }
  return out;
}

// Comment, max_length, references and foreign_keys are written only when there is something to
// say, so a reader must take a missing field as "none". The ordered JSON type keeps the fields in
// the order they are added here.
nlohmann::ordered_json tableOverview(const policy::Engine& engine, const schema::SchemaModel& model,
                                     const schema::Table& table, const policy::Caller& identity) {
  nlohmann::ordered_json t = {{"name", table.Name}, {"kind", schema::ToString(table.Kind)}};
  if (!table.Comment.empty()) t["comment"] = table.Comment;
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  for (const auto& c : engine.VisibleColumns(table.Name)) {
    nlohmann::ordered_json col = {{"name", c.Name}, {"type", schema::ToString(c.Type)}, {"nullable", c.Nullable}};
    if (c.MaxLength != 0) col["max_length"] = c.MaxLength;
    if (!c.Comment.empty()) col["comment"] = c.Comment;
    auto refs = columnReferencesForIdentity(engine, model, table, c.Name, identity);
    if (!refs.empty()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& r : refs) arr.push_back({{"table", r.Table}, {"column", r.Column}});
      col["references"] = arr;
    }
    cols.push_back(std::move(col));
  }
  t["columns"] = std::move(cols);
  auto fks = relationForeignKeys(engine, table, identity);
  if (!fks.empty()) t["foreign_keys"] = std::move(fks);
  return t;
}

}  // namespace

Definition schemaOverviewDefinition(const std::shared_ptr<const Shared>& s) {
  Definition d;
  d.Tool.Name = "schema_overview";
  d.Tool.Description =
      "List every relation and stored procedure exposed via MCP, with visible columns/parameters, logical types and "
      "comments. Masked columns and non-exposed objects never appear here.";
  d.Tool.InputSchema = objectSchema(nlohmann::json::object(), std::nullopt);
  auto tables = s->Engine->ExposedTables();
  auto procedures = s->Engine->ExposedProcedures();
  // Both lists are copied into the handler, so a table that becomes exposed later does not appear
  // until the tool is generated again.
  d.Handler = [s, tables, procedures](const Context& ctx,
                                      const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    auto start = Clock::now();
    // The table name stays empty because the call concerns no single table.
    callInfo info = makeCallInfo(req, "schema_overview", "");
    auto current = callEngine(ctx, *s, info, start);
    if (!current) return std::move(current.error());
    audit::Pending pending;
    // Must come before the document is built, since nothing may run once the entry is refused. The
    // false marks a call that changes nothing.
    if (auto refused = beginCall(*s, info, start, false, pending)) return *refused;
    const auto& engine = **current;
    nlohmann::ordered_json relations = nlohmann::ordered_json::array();
    for (const auto& t : tables)
      if (engine.IdentityAllowed(info.caller(), t.Name))
        relations.push_back(tableOverview(engine, *s->Model, t, info.caller()));
    nlohmann::ordered_json procs = nlohmann::ordered_json::array();
    for (const auto& p : procedures) {
      if (!engine.ProcedureIdentityAllowed(info.caller(), p.Name)) continue;
      nlohmann::ordered_json proc = {{"name", p.Name}};
      if (!p.Comment.empty()) proc["comment"] = p.Comment;
      nlohmann::ordered_json params = nlohmann::ordered_json::array();
      // The policy's list drives the outer loop, so parameters appear in policy order, and those
      // the policy does not name are left out.
      for (const auto& name : engine.ProcedurePolicy(p.Name).Params)
        for (const auto& param : p.Params)
          if (param.Name == name) params.push_back({{"name", name}, {"type", schema::ToString(param.Type)}});
      proc["params"] = std::move(params);
      procs.push_back(std::move(proc));
    }
    // Counted before the arrays are moved into the payload; afterwards their sizes would no longer
    // be reliable for the audit entry.
    size_t nRel = relations.size(), nProc = procs.size();
    std::string payload;
    try {
      // The strict handler throws on text that is not valid UTF-8, such as a badly encoded table
      // comment. The exception is caught here so that a pending entry is still completed with the
      // error.
      payload = nlohmann::ordered_json{{"relations", std::move(relations)}, {"procedures", std::move(procs)}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      Error err = Error(e.what()).Wrap("marshaling schema overview");
      logCall(*s, info, start, audit::kError, err.message(), "", 0, pending);
      // Returned as a failed Result, not as an error result with a text for the caller.
      return Fail(std::move(err));
    }
    logCall(*s, info, start, audit::kAllowed,
            fmt::format("returned {} relation(s) and {} procedure(s) with visible schema metadata", nRel, nProc), "",
            static_cast<int64_t>(nRel + nProc), pending);
    return mcp::CallToolResult::Structured(std::move(payload));
  };
  return d;
}

}  // namespace velmo::tools
