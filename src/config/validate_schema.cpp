// Checking a connector policy against the connector's introspected schema.
#include <algorithm>

#include "base/strings.h"
#include "config/policy.h"

namespace velmo::config {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks the mutation sections of one exposed relation. `p` is the message prefix naming the
// connector and the entry.
class MutationRules {
 public:
  MutationRules(std::string p, const schema::Table& table, const TablePolicy& tp)
      : p_(std::move(p)), table_(table), tp_(tp) {}

  Status Check() const {
    const auto& m = tp_.Mutations;
    if (m.Create.Enabled) {
      if (auto st = columns("create.allowed_columns", m.Create.AllowedColumns); !st) return st;
      for (const auto& c : m.Create.RequiredColumns) {
        if (auto st = column("create.required_columns", c); !st) return st;
        if (!contains(m.Create.AllowedColumns, c))
          return Fail("{}.mutations.create.required_columns: column {} must also be listed in allowed_columns", p_,
                      quote(c));
      }
      if (auto st = columns("create.returning", m.Create.Returning); !st) return st;
    }
    if (m.Update.Enabled) {
      if (auto st = columns("update.allowed_columns", m.Update.AllowedColumns); !st) return st;
      if (auto st = columns("update.returning", m.Update.Returning); !st) return st;
    }
    if (m.Delete.Enabled) return checkDelete(m.Delete);
    return {};
  }

 private:
  Status exists(std::string_view list, const std::string& c) const {
    if (table_.FindColumn(c) == nullptr)
      return Fail("{}.mutations.{}: column {} does not exist on table {}", p_, list, quote(c), quote(table_.Name));
    return {};
  }

  // Both checks of a column list entry: it exists and it is not masked.
  Status column(std::string_view list, const std::string& c) const {
    if (auto st = exists(list, c); !st) return st;
    if (contains(tp_.MaskColumns, c))
      return Fail("{}.mutations.{}: column {} is masked and cannot be exposed to mutation tools", p_, list, quote(c));
    return {};
  }

  Status columns(std::string_view list, const std::vector<std::string>& cs) const {
    for (const auto& c : cs)
      if (auto st = column(list, c); !st) return st;
    return {};
  }

  Status checkDelete(const DeletePolicy& d) const {
    if (!d.Mode.empty() && d.Mode != "soft")
      return Fail("{}.mutations.delete.mode {} is not supported (only \"soft\")", p_, quote(d.Mode));
    if (d.SoftDeleteColumn.empty())
      return Fail("{}.mutations.delete.soft_delete_column is required when delete is enabled", p_);
    // The stamped column may be masked: it is never shown, only set.
    if (auto st = exists("delete.soft_delete_column", d.SoftDeleteColumn); !st) return st;
    return columns("delete.returning", d.Returning);
  }

  std::string p_;
  const schema::Table& table_;
  const TablePolicy& tp_;
};

Status checkTable(const std::string& cid, const std::string& name, const TablePolicy& tp,
                  const schema::SchemaModel& model) {
  const schema::Table* table = model.FindTable(name);
  if (table == nullptr) return Fail("connector {} policy.tables.{}: table does not exist in the database", cid, name);
  if (!tp.Expose) return {};
  for (const auto& c : tp.MaskColumns)
    if (table->FindColumn(c) == nullptr)
      return Fail("connector {} policy.tables.{}.mask_columns: column {} does not exist on table {}", cid, name,
                  quote(c), quote(table->Name));
  return MutationRules(fmt::format("connector {} policy.tables.{}", cid, name), *table, tp).Check();
}

Status checkProcedure(const std::string& cid, const std::string& name, const ProcedurePolicy& pp,
                      const schema::SchemaModel& model) {
  const schema::Procedure* proc = model.FindProcedure(name);
  if (proc == nullptr)
    return Fail("connector {} policy.procedures.{}: procedure does not exist in the database", cid, name);
  if (!pp.Expose) return {};
  for (const auto& param : pp.Params) {
    bool found = std::any_of(proc->Params.begin(), proc->Params.end(),
                             [&](const schema::ProcedureParam& pr) { return pr.Name == param; });
    if (!found)
      return Fail("connector {} policy.procedures.{}.params: parameter {} does not exist on procedure {}", cid, name,
                  quote(param), quote(proc->Name));
  }
  return {};
}

}  // namespace

Status ValidatePolicyAgainstSchema(std::string_view connectorID, const Policy& policy,
                                   const schema::SchemaModel& model) {
  std::string cid = quote(connectorID);
  for (const auto& [name, tp] : policy.Tables)
    if (auto st = checkTable(cid, name, tp, model); !st) return st;
  for (const auto& [name, pp] : policy.Procedures)
    if (auto st = checkProcedure(cid, name, pp, model); !st) return st;
  return {};
}

}  // namespace velmo::config
