// The fields of each policy record, listed once: the key each field has in both document forms
// and the member it fills, in the order the encoders write them. The JSON and YAML codecs
// (policy_json.cpp, policy_yaml.cpp) decode and encode every record by walking these lists, so
// a new field is added here and nowhere else.
//
//   fields::ForEach(table, [](std::string_view key, auto& member) { ... });
//
// Members are bool, int64_t, std::string, std::vector<std::string>, Duration, another record
// (IsRecord) or a map from names to records.
#pragma once

#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/policy.h"

namespace velmo::config::fields {

template <typename Self, typename Record>
concept RecordOf = std::same_as<std::remove_const_t<Self>, Record>;

template <RecordOf<CreatePolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("enabled", r.Enabled);
  f("allowed_columns", r.AllowedColumns);
  f("required_columns", r.RequiredColumns);
  f("returning", r.Returning);
}

template <RecordOf<UpdatePolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("enabled", r.Enabled);
  f("allowed_columns", r.AllowedColumns);
  f("require_pk", r.RequirePK);
  f("max_affected_rows", r.MaxAffectedRows);
  f("returning", r.Returning);
}

template <RecordOf<DeletePolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("enabled", r.Enabled);
  f("mode", r.Mode);
  f("soft_delete_column", r.SoftDeleteColumn);
  f("require_pk", r.RequirePK);
  f("max_affected_rows", r.MaxAffectedRows);
  f("returning", r.Returning);
}

template <RecordOf<MutationsPolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("create", r.Create);
  f("update", r.Update);
  f("delete", r.Delete);
}

template <RecordOf<TablePolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("expose", r.Expose);
  f("mask_columns", r.MaskColumns);
  f("max_rows", r.MaxRows);
  f("mutations", r.Mutations);
}

template <RecordOf<ProcedurePolicy> R, typename F>
void ForEach(R& r, F&& f) {
  f("expose", r.Expose);
  f("params", r.Params);
}

template <RecordOf<Policy> R, typename F>
void ForEach(R& r, F&& f) {
  f("default_max_rows", r.DefaultMaxRows);
  f("query_timeout", r.QueryTimeout);
  f("tables", r.Tables);
  f("procedures", r.Procedures);
}

// Role-derived restrictions; YAML only (seed files).
template <RecordOf<TableVerbs> R, typename F>
void ForEach(R& r, F&& f) {
  f("create", r.Create);
  f("update", r.Update);
  f("delete", r.Delete);
}

// Whether T is a record with a field list above.
template <typename T>
concept IsRecord = requires(T& t) {
  ForEach(t, [](std::string_view, auto&) {});
};

// Whether T maps names to records (Policy.Tables, Policy.Procedures).
template <typename T>
inline constexpr bool kIsNamedMap = false;
template <typename T>
inline constexpr bool kIsNamedMap<std::map<std::string, T, std::less<>>> = IsRecord<T>;

}  // namespace velmo::config::fields
