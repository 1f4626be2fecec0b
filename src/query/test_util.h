// Test fixture for the query module's tests: a small schema with its policy engine, and
// readable printing of plans in assertion failures.
#pragma once

#include <ostream>

#include "config/policy.h"
#include "policy/engine.h"
#include "query/plan.h"
#include "schema/schema.h"

namespace velmo::query {

// Relations (policy in brackets):
//   users(id integer PK, name text, email text, ssn text, age integer, score float,
//         active boolean, created_at timestamp, deleted_at timestamp)  [exposed, ssn masked,
//         create/update/delete enabled]
//   pairs(a integer, b text, note text; PK a, b)           [exposed, update max 50, delete]
//   secrets(k integer PK masked, v text)                    [exposed, k masked, update, delete]
//   metrics(id integer, value float)                        [exposed, no key, max_rows 10,
//                                                            create and delete enabled]
//   notes(id integer PK, body text)                         [exposed, sections disabled]
//   hidden(id integer PK, x text)                           [not exposed, sections enabled]
//   audit_view(id integer, msg text)                        [exposed view, no key]
//   unlisted(id integer PK)                                 [no policy entry]
inline schema::SchemaModel TestModel() {
  using T = schema::LogicalType;
  auto col = [](std::string n, T t) { return schema::Column{.Name = std::move(n), .Type = t}; };
  schema::SchemaModel m;
  m.Tables.push_back(
      {.Name = "users",
       .Columns = {col("id", T::kInteger), col("name", T::kText), col("email", T::kText), col("ssn", T::kText),
                   col("age", T::kInteger), col("score", T::kFloat), col("active", T::kBoolean),
                   col("created_at", T::kTimestamp), col("deleted_at", T::kTimestamp)},
       .PrimaryKey = {"id"}});
  m.Tables.push_back({.Name = "pairs",
                      .Columns = {col("a", T::kInteger), col("b", T::kText), col("note", T::kText)},
                      .PrimaryKey = {"a", "b"}});
  m.Tables.push_back({.Name = "secrets", .Columns = {col("k", T::kInteger), col("v", T::kText)}, .PrimaryKey = {"k"}});
  m.Tables.push_back({.Name = "metrics", .Columns = {col("id", T::kInteger), col("value", T::kFloat)}});
  m.Tables.push_back(
      {.Name = "notes", .Columns = {col("id", T::kInteger), col("body", T::kText)}, .PrimaryKey = {"id"}});
  m.Tables.push_back({.Name = "hidden", .Columns = {col("id", T::kInteger), col("x", T::kText)}, .PrimaryKey = {"id"}});
  m.Tables.push_back({.Name = "audit_view",
                      .Kind = schema::RelationKind::kView,
                      .Columns = {col("id", T::kInteger), col("msg", T::kText)}});
  m.Tables.push_back({.Name = "unlisted", .Columns = {col("id", T::kInteger)}, .PrimaryKey = {"id"}});
  return m;
}

inline const char* kTestPolicy = R"(default_max_rows: 100
tables:
  users:
    expose: true
    mask_columns: [ssn]
    mutations:
      create: {enabled: true, allowed_columns: [name, email, age, score, active, created_at], required_columns: [name]}
      update: {enabled: true, allowed_columns: [name, email, age]}
      delete: {enabled: true, soft_delete_column: deleted_at}
  pairs:
    expose: true
    mutations:
      update: {enabled: true, allowed_columns: [note], max_affected_rows: 50, returning: [note]}
      delete: {enabled: true, soft_delete_column: note, returning: [a]}
  secrets:
    expose: true
    mask_columns: [k]
    mutations:
      update: {enabled: true, allowed_columns: [v]}
      delete: {enabled: true, soft_delete_column: v}
  metrics:
    expose: true
    max_rows: 10
    mutations:
      create: {enabled: true, allowed_columns: [id, value]}
      delete: {enabled: true, soft_delete_column: id}
  notes:
    expose: true
    mutations:
      create: {enabled: false, allowed_columns: [body]}
      update: {enabled: false, allowed_columns: [body]}
      delete: {enabled: false, soft_delete_column: body}
  hidden:
    expose: false
    mutations:
      create: {enabled: true, allowed_columns: [x]}
      update: {enabled: true, allowed_columns: [x]}
      delete: {enabled: true, soft_delete_column: x}
  audit_view: {expose: true}
)";

inline policy::Engine TestEngine() { return policy::Engine(*config::DecodePolicyYAML(kTestPolicy), TestModel()); }

inline void PrintTo(const Value& v, std::ostream* os) {
  std::visit(
      [os](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          *os << "null";
        } else if constexpr (std::is_same_v<X, Time>) {
          *os << "time(" << formatRFC3339(x) << ")";
        } else if constexpr (std::is_same_v<X, std::string>) {
          *os << '"' << x << '"';
        } else if constexpr (std::is_same_v<X, ValueList>) {
          *os << "[";
          for (const auto& e : x) PrintTo(e, os), *os << " ";
          *os << "]";
        } else {
          *os << x;
        }
      },
      v.v);
}

inline void printFilters(const std::vector<Filter>& filters, std::ostream* os) {
  *os << " filters:";
  for (const auto& f : filters) {
    *os << " " << f.Column << " " << f.Op;
    if (f.Val) *os << " ", PrintTo(*f.Val, os);
    *os << ";";
  }
}

inline void PrintTo(const QueryPlan& p, std::ostream* os) {
  *os << "{table: " << p.Table << " columns:";
  for (const auto& c : p.Columns) *os << " " << c;
  printFilters(p.Filters, os);
  *os << " order:";
  for (const auto& o : p.OrderBy) *os << " " << o.Column << (o.Desc ? " desc" : " asc");
  *os << " limit: " << p.Limit << " offset: " << p.Offset;
  if (p.Agg) {
    *os << " agg: " << p.Agg->Function << "(" << p.Agg->Column << ") by";
    for (const auto& g : p.Agg->GroupBy) *os << " " << g;
  }
  *os << "}";
}

inline void PrintTo(const MutationPlan& p, std::ostream* os) {
  *os << "{table: " << p.Table << " op: " << p.Op << " values:";
  for (const auto& [k, v] : p.Values) *os << " " << k << "=", PrintTo(v, os);
  printFilters(p.Filters, os);
  *os << " returning:";
  for (const auto& c : p.Returning) *os << " " << c;
  *os << " max: " << p.MaxAffectedRows << " soft: " << p.SoftDeleteColumn << "}";
}

}  // namespace velmo::query
