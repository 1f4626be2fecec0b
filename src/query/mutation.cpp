// Builders and validation of mutation plans: create, update by primary key, soft delete by
// primary key. Rows are never physically deleted.
#include <algorithm>

#include "base/strings.h"
#include "query/build.h"
#include "query/coerce.h"
#include "query/visibility.h"

namespace velmo::query {
namespace {

using detail::Wording;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A successful result never holds null, which is why the builders can write **table: the first
// star unwraps the Result, the second follows the pointer that the model returned.
Result<const schema::Table*> findTable(const schema::SchemaModel& model, std::string_view name) {
  const schema::Table* t = model.FindTable(name);
  if (t == nullptr) return Fail("table {} does not exist", quote(name));
  return t;
}

// Coerces the given values (in column-name order); only columns of `writable` may be set.
Result<std::map<std::string, Value>> coerceMutationValues(const schema::Table& table,
                                                          const std::vector<std::string>& writable,
                                                          const Arguments& values) {
  std::map<std::string, Value> out;
  for (const auto& [name, json] : values) {
    // The policy list is asked before the schema, so a name unknown to both is reported as not
    // writable. The existence check below fails only when the policy allows a column that the
    // table lacks.
    if (!contains(writable, name)) return Fail("column {} is not writable", quote(name));
    const schema::Column* column = table.FindColumn(name);
    if (column == nullptr) return Fail("column {} does not exist", quote(name));
    // JSON null bypasses coercion and is accepted for a column of any type. The entry stays in the
    // map, so a null value counts as given when BuildCreate looks for required columns.
    if (json.is_null()) {
      out.emplace(name, Value(nullptr));
      continue;
    }
    auto v = CoerceValue(column->Type, json);
    if (!v) return Fail(v.error().Wrap(fmt::format("column {}", quote(name))));
    out.emplace(name, std::move(*v));
  }
  return out;
}

// An empty policy list stands for every visible column of the table. A list that is given is
// passed on unchanged, and ValidateMutation later refuses masked or unknown names in it.
std::vector<std::string> returningOrVisible(const std::vector<std::string>& returning, const schema::Table& table,
                                            const policy::Engine& engine) {
  return returning.empty() ? detail::VisibleColumnNames(table, engine) : returning;
}

// The filters name the whole primary key, each key column once.
Status requirePKFilters(const schema::Table& table, const std::vector<Filter>& filters) {
  // Without this check a keyless table with no filters would pass: the counts would match at 0 and
  // the loop would have nothing to test, leaving a mutation bound to no row.
  if (table.PrimaryKey.empty()) return Fail("table {} has no primary key", quote(table.Name));
  if (filters.size() != table.PrimaryKey.size()) return Fail("mutation requires every primary key column");
  // With the counts equal, finding each key column proves that no filter is left over or repeated.
  // For key (a, b), filters on a and a pass the count of 2 but fail here on b.
  for (const auto& key : table.PrimaryKey) {
    bool named = std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.Column == key; });
    if (!named) return Fail("mutation requires primary key column {}", quote(key));
  }
  return {};
}

Status checkOperation(const MutationPlan& plan, const schema::Table& table, const policy::Engine& engine) {
  const std::string& name = table.Name;
  if (plan.Op == mutation_op::kCreate) {
    if (!engine.CanCreate(name)) return Fail("create is not available for table {}", quote(name));
    if (plan.Values.empty()) return Fail("at least one column value is required");
    return {};
  }
  if (plan.Op == mutation_op::kUpdateByPK) {
    if (!engine.CanUpdate(name)) return Fail("update is not available for table {}", quote(name));
    if (plan.Values.empty()) return Fail("at least one column value is required");
    return requirePKFilters(table, plan.Filters);
  }
  if (plan.Op == mutation_op::kSoftDeleteByPK) {
    if (!engine.CanDelete(name)) return Fail("delete is not available for table {}", quote(name));
    if (auto st = requirePKFilters(table, plan.Filters); !st) return st;
    if (plan.SoftDeleteColumn.empty()) return Fail("soft delete column is required");
    if (table.FindColumn(plan.SoftDeleteColumn) == nullptr)
      return Fail("column {} does not exist on table {}", quote(plan.SoftDeleteColumn), quote(name));
    return {};
  }
  return Fail("mutation op {} is not supported", quote(plan.Op));
}

// Last step of each builder. The plan is taken by value, checked, and handed back only if it
// passes, so no builder returns a plan that ValidateMutation would refuse.
Result<MutationPlan> validated(MutationPlan plan, const schema::SchemaModel& model, const policy::Engine& engine) {
  if (auto st = ValidateMutation(plan, model, engine); !st) return Fail(st.error());
  return plan;
}

}  // namespace

// Walks the table's key rather than the caller's map, so the filters come out in key order and
// names outside the key are ignored. Given b = "x", a = 1 and a note for key (a, b), the result is
// a eq 1, then b eq "x".
Result<std::vector<Filter>> pkFilters(const schema::Table& table, const Arguments& keyValues) {
  if (table.PrimaryKey.empty()) return Fail("table {} has no primary key", quote(table.Name));
  std::vector<Filter> out;
  for (const auto& key : table.PrimaryKey) {
    auto it = keyValues.find(key);
    if (it == keyValues.end()) return Fail("missing required primary key column {}", quote(key));
    const schema::Column* column = table.FindColumn(key);
    if (column == nullptr) return Fail("primary key column {} does not exist", quote(key));
    // Null gets no shortcut here, unlike in coerceMutationValues: it goes through CoerceValue like
    // any other key value.
    auto v = CoerceValue(column->Type, it->second);
    if (!v) return Fail(v.error().Wrap(fmt::format("primary key column {}", quote(key))));
    out.push_back(Filter{key, op::kEq, std::move(*v)});
  }
  return out;
}

// A disabled or unexposed table is noticed only in the final validation, so errors about the
// values come out first. MaxAffectedRows keeps its default of 0, which means no ceiling.
Result<MutationPlan> BuildCreate(const schema::SchemaModel& model, const policy::Engine& engine,
                                 std::string_view tableName, const Arguments& values) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  config::CreatePolicy section = engine.CreatePolicy(t.Name);
  auto coerced = coerceMutationValues(t, section.AllowedColumns, values);
  if (!coerced) return Fail(coerced.error());
  for (const auto& required : section.RequiredColumns)
    if (!coerced->contains(required)) return Fail("missing required column {}", quote(required));
  MutationPlan plan{.Table = t.Name,
                    .Op = mutation_op::kCreate,
                    .Values = std::move(*coerced),
                    .Returning = returningOrVisible(section.Returning, t, engine)};
  return validated(std::move(plan), model, engine);
}

Result<MutationPlan> BuildUpdateByPK(const schema::SchemaModel& model, const policy::Engine& engine,
                                     std::string_view tableName, const Arguments& keyValues, const Arguments& values) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  config::UpdatePolicy section = engine.UpdatePolicy(t.Name);
  auto coerced = coerceMutationValues(t, section.AllowedColumns, values);
  if (!coerced) return Fail(coerced.error());
  // ValidateMutation tests this too, but testing it here reports empty values ahead of a missing
  // or malformed key.
  if (coerced->empty()) return Fail("at least one column value is required");
  auto filters = pkFilters(t, keyValues);
  if (!filters) return Fail(filters.error());
  MutationPlan plan{.Table = t.Name,
                    .Op = mutation_op::kUpdateByPK,
                    .Values = std::move(*coerced),
                    .Filters = std::move(*filters),
                    .Returning = returningOrVisible(section.Returning, t, engine),
                    .MaxAffectedRows = section.MaxAffectedRows};
  return validated(std::move(plan), model, engine);
}

// Carries no values: the plan names the row through its key filters and the column to mark through
// SoftDeleteColumn, which comes from the policy.
Result<MutationPlan> BuildSoftDeleteByPK(const schema::SchemaModel& model, const policy::Engine& engine,
                                         std::string_view tableName, const Arguments& keyValues) {
  auto table = findTable(model, tableName);
  if (!table) return Fail(table.error());
  const schema::Table& t = **table;
  config::DeletePolicy section = engine.DeletePolicy(t.Name);
  auto filters = pkFilters(t, keyValues);
  if (!filters) return Fail(filters.error());
  MutationPlan plan{.Table = t.Name,
                    .Op = mutation_op::kSoftDeleteByPK,
                    .Filters = std::move(*filters),
                    .Returning = returningOrVisible(section.Returning, t, engine),
                    .MaxAffectedRows = section.MaxAffectedRows,
                    .SoftDeleteColumn = section.SoftDeleteColumn};
  return validated(std::move(plan), model, engine);
}

// Judges a finished plan, whether a builder or a caller assembled it, and stops at the first
// failure. Allowed and required columns are the builders' concern and are settled before this
// point.
Status ValidateMutation(const MutationPlan& plan, const schema::SchemaModel& model, const policy::Engine& engine) {
  const schema::Table* table = model.FindTable(plan.Table);
  if (table == nullptr) return Fail("table {} does not exist", quote(plan.Table));
  if (!engine.IsExposed(plan.Table)) return Fail("table {} is not available", quote(plan.Table));
  auto visible = [&](std::string_view c) { return detail::CheckVisible(*table, engine, c, Wording::kValidator); };
  for (const auto& [column, value] : plan.Values)
    if (auto st = visible(column); !st) return st;
  for (const auto& f : plan.Filters) {
    // Filters need only an existing column, not a visible one, because a masked primary key must
    // still be able to identify its row.
    if (table->FindColumn(f.Column) == nullptr)
      return Fail("column {} does not exist on table {}", quote(f.Column), quote(table->Name));
    // Equality on the whole key selects at most one row; a range operator could reach many.
    if (f.Op != op::kEq) return Fail("mutation filter operator {} is not supported", quote(f.Op));
  }
  for (const auto& c : plan.Returning)
    if (auto st = visible(c); !st) return st;
  if (auto st = checkOperation(plan, *table, engine); !st) return st;
  if (plan.MaxAffectedRows < 0) return Fail("max affected rows must not be negative");
  return {};
}

}  // namespace velmo::query
