/*
 * Fills in a policy's default limits, checks it for contradictions and answers lookups on row caps
 * and exposed relations. ApplyDefaults has to run before Validate: a DefaultMaxRows of 0 means
 * unset, and Validate refuses anything below 1.
 */
#include "config/policy.h"

#include <set>

#include "base/strings.h"

namespace velmo::config {

void Policy::ApplyDefaults() {
  if (DefaultMaxRows == 0) DefaultMaxRows = kDefaultMaxRows;
  if (QueryTimeout == Duration::zero()) QueryTimeout = kDefaultQueryTimeout;
}

Status Policy::Validate() const {
  if (DefaultMaxRows < 1) return Fail("policy.default_max_rows must be positive");
  if (QueryTimeout < Duration::zero()) return Fail("policy.query_timeout must not be negative");
  for (const auto& [name, t] : Tables) {
    std::string p = "policy.tables." + name;
    if (t.MaxRows < 0) return Fail("{}.max_rows must not be negative", p);
    if (t.Mutations.Update.MaxAffectedRows < 0)
      return Fail("{}.mutations.update.max_affected_rows must not be negative", p);
    if (t.Mutations.Delete.MaxAffectedRows < 0)
      return Fail("{}.mutations.delete.max_affected_rows must not be negative", p);
    // The set holds views into the MaskColumns strings, which outlive it. Names are compared
    // exactly, so "Email" and "email" are not duplicates.
    std::set<std::string_view> seen;
    for (const auto& c : t.MaskColumns)
      if (!seen.insert(c).second) return Fail("{}.mask_columns lists {} more than once", p, quote(c));
  }
  return {};
}

int64_t Policy::MaxRowsFor(std::string_view table) const {
  auto it = Tables.find(table);
  // With a default of 100, an entry with 20 gives 20, while an entry with 0 or no entry gives 100.
  if (it != Tables.end() && it->second.MaxRows > 0) return it->second.MaxRows;
  return DefaultMaxRows;
}

std::vector<std::string> Policy::ExposedTables() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : Tables)
    if (t.Expose) names.push_back(name);
  return names;
}

}  // namespace velmo::config
