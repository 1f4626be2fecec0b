/*
 * Answers policy questions by looking names up in the stored policy, in the mask sets derived from
 * it and in the schema model. Questions about a relation go through tablePolicy and maskedSet,
 * where a missing entry means not exposed and nothing masked. Questions about a caller go through
 * identity(), where null means unrestricted. The two sides are independent: CanUpdate knows
 * nothing of the caller and IdentityCanMutate nothing of exposure, so a full decision needs both.
 * The maps are filled during setup and the queries only read them.
 */
#include "policy/engine.h"

#include <algorithm>

namespace velmo::policy {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <typename T>
void sortByName(std::vector<T>& items) {
  // Stable, so items that share a name keep their model order.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.Name < b.Name; });
}

}  // namespace

Engine::Engine(config::Policy policy, schema::SchemaModel model)
    : policy_(std::move(policy)), model_(std::move(model)) {
  // Reads the member policy_, since the parameter of nearly the same name has already been moved
  // from. Repeated mask columns collapse in the set.
  for (const auto& [name, t] : policy_.Tables) masks_[name].insert(t.MaskColumns.begin(), t.MaskColumns.end());
}

Engine& Engine::WithIdentities(const std::map<std::string, config::IdentityPolicy>& identities) {
  // Copied as a range because the member map has another comparator, std::less<>, which lets
  // identity() search by string_view without building a string. Any earlier contents are replaced.
  identities_ = {identities.begin(), identities.end()};
  return *this;
}

Engine& Engine::WithRoles(const std::map<std::string, config::IdentityPolicy>& roles) {
  roles_ = {roles.begin(), roles.end()};
  return *this;
}

// The pointer leads into policy_, so it must not outlive the engine.
const config::TablePolicy* Engine::tablePolicy(std::string_view table) const {
  auto it = policy_.Tables.find(table);
  return it == policy_.Tables.end() ? nullptr : &it->second;
}

bool Engine::IsExposed(std::string_view table) const {
  const config::TablePolicy* tp = tablePolicy(table);
  return tp != nullptr && tp->Expose;
}

bool Engine::IsProcedureExposed(std::string_view name) const {
  auto it = policy_.Procedures.find(name);
  return it != policy_.Procedures.end() && it->second.Expose;
}

config::ProcedurePolicy Engine::ProcedurePolicy(std::string_view name) const {
  auto it = policy_.Procedures.find(name);
  return it == policy_.Procedures.end() ? config::ProcedurePolicy{} : it->second;
}

int64_t Engine::MaxRows(std::string_view table) const { return policy_.MaxRowsFor(table); }

const std::set<std::string, std::less<>>& Engine::maskedSet(std::string_view table) const {
  // Gives the reference something lasting to refer to when the relation has no entry.
  static const std::set<std::string, std::less<>> kNone;
  auto it = masks_.find(table);
  return it == masks_.end() ? kNone : it->second;
}

bool Engine::IsMasked(std::string_view table, std::string_view column) const {
  return maskedSet(table).contains(column);
}

std::vector<schema::Column> Engine::VisibleColumns(std::string_view table) const {
  std::vector<schema::Column> out;
  const schema::Table* t = model_.FindTable(table);
  if (t == nullptr) return out;
  const auto& masked = maskedSet(table);
  for (const auto& c : t->Columns)
    if (!masked.contains(c.Name)) out.push_back(c);
  return out;
}

std::vector<schema::Table> Engine::ExposedTables() const {
  std::vector<schema::Table> out;
  // Walks the model rather than the policy, so an entry for a relation that the model lacks is
  // never listed.
  for (const auto& t : model_.Tables)
    if (IsExposed(t.Name)) out.push_back(t);
  sortByName(out);
  return out;
}

std::vector<schema::Procedure> Engine::ExposedProcedures() const {
  std::vector<schema::Procedure> out;
  for (const auto& p : model_.Procedures)
    if (IsProcedureExposed(p.Name)) out.push_back(p);
  sortByName(out);
  return out;
}

config::CreatePolicy Engine::CreatePolicy(std::string_view table) const {
  const config::TablePolicy* tp = tablePolicy(table);
  return tp == nullptr ? config::CreatePolicy{} : tp->Mutations.Create;
}

config::UpdatePolicy Engine::UpdatePolicy(std::string_view table) const {
  const config::TablePolicy* tp = tablePolicy(table);
  // Works on a copy, so the stored policy keeps its values: a stored limit of 0 is returned as 1,
  // while 50 stays 50. Enabled passes through unchanged; CanUpdate is what combines it with
  // exposure.
  config::UpdatePolicy u = tp == nullptr ? config::UpdatePolicy{} : tp->Mutations.Update;
  if (u.MaxAffectedRows == 0) u.MaxAffectedRows = 1;
  u.RequirePK = true;
  return u;
}

config::DeletePolicy Engine::DeletePolicy(std::string_view table) const {
  const config::TablePolicy* tp = tablePolicy(table);
  config::DeletePolicy d = tp == nullptr ? config::DeletePolicy{} : tp->Mutations.Delete;
  if (d.Mode.empty()) d.Mode = "soft";
  if (d.MaxAffectedRows == 0) d.MaxAffectedRows = 1;
  d.RequirePK = true;
  return d;
}

bool Engine::CanCreate(std::string_view table) const {
  // The order matters: IsExposed is true only when an entry exists, so the pointer is not null
  // when it is dereferenced. CanUpdate and CanDelete rely on the same order.
  return IsExposed(table) && tablePolicy(table)->Mutations.Create.Enabled;
}

bool Engine::CanUpdate(std::string_view table) const {
  return IsExposed(table) && tablePolicy(table)->Mutations.Update.Enabled;
}

bool Engine::CanDelete(std::string_view table) const {
  return IsExposed(table) && tablePolicy(table)->Mutations.Delete.Enabled;
}

// Picks the restrictions for a caller, with null meaning none. A role that is set decides alone,
// even when Identity also names an entry. Unknown names differ: an unknown role gets kNothing,
// while an unknown identity gets null.
const config::IdentityPolicy* Engine::identity(const Caller& caller) const {
  if (caller.Role) {
    if (caller.Role->empty()) return nullptr;
    // Denies through two routes: its allow lists name nothing, so the membership checks fail, and
    // ReadOnly refuses mutations. Static, because callers receive a pointer to it.
    static const config::IdentityPolicy kNothing = [] {
      config::IdentityPolicy p;
      p.ReadOnly = true;
      return p;
    }();
    auto it = roles_.find(*caller.Role);
    return it == roles_.end() ? &kNothing : &it->second;
  }
  if (caller.Identity.empty()) return nullptr;
  auto it = identities_.find(caller.Identity);
  return it == identities_.end() ? nullptr : &it->second;
}

bool Engine::IdentityAllowed(const Caller& caller, std::string_view table) const {
  const config::IdentityPolicy* id = identity(caller);
  // An entry with an empty list allows no table at all, unlike having no entry, which allows every
  // one.
  return id == nullptr || contains(id->AllowedTables, table);
}

bool Engine::ProcedureIdentityAllowed(const Caller& caller, std::string_view procedure) const {
  const config::IdentityPolicy* id = identity(caller);
  return id == nullptr || contains(id->AllowedProcedures, procedure);
}

bool Engine::IdentityReadOnly(const Caller& caller) const {
  const config::IdentityPolicy* id = identity(caller);
  return id != nullptr && id->ReadOnly;
}

bool Engine::IdentityCanMutate(const Caller& caller, std::string_view table, std::string_view verb) const {
  const config::IdentityPolicy* id = identity(caller);
  if (id == nullptr) return true;
  // Tested before the table permissions, so a read-only identity is refused even where its entry
  // grants the verb.
  if (id->ReadOnly) return false;
  auto it = id->TablePermissions.find(table);
  // Without an entry for this table each verb passes. With one that has Create true and Delete
  // false, "create" passes and "delete" is refused.
  if (it == id->TablePermissions.end()) return true;
  if (verb == kVerbCreate) return it->second.Create;
  if (verb == kVerbUpdate) return it->second.Update;
  if (verb == kVerbDelete) return it->second.Delete;
  return true;
}

}  // namespace velmo::policy
