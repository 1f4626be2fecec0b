/*
 * Turns the schema enums into their wire names and answers name lookups by scanning the model's
 * vectors from the front. A lookup hands back a pointer into the model, or null when no entry has
 * the name.
 */
#include "schema/schema.h"

#include <algorithm>

namespace velmo::schema {

std::string_view ToString(LogicalType t) {
  switch (t) {
    case LogicalType::kText:
      return "text";
    case LogicalType::kInteger:
      return "integer";
    case LogicalType::kFloat:
      return "float";
    case LogicalType::kBoolean:
      return "boolean";
    case LogicalType::kTimestamp:
      return "timestamp";
    case LogicalType::kUUID:
      return "uuid";
    case LogicalType::kUnknown:
      return "unknown";
  }
  // Reached only when t holds a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string_view ToString(RelationKind k) { return k == RelationKind::kView ? "view" : "table"; }

const Column* Table::FindColumn(std::string_view name) const {
  // The pointer aims at the element inside Columns, so it dangles once that vector grows or the
  // table is destroyed.
  for (const auto& c : Columns)
    if (c.Name == name) return &c;
  return nullptr;
}

bool Table::IsPrimaryKey(std::string_view column) const {
  return std::find(PrimaryKey.begin(), PrimaryKey.end(), column) != PrimaryKey.end();
}

const Table* SchemaModel::FindTable(std::string_view name) const {
  for (const auto& t : Tables)
    if (t.Name == name) return &t;
  return nullptr;
}

const Procedure* SchemaModel::FindProcedure(std::string_view name) const {
  for (const auto& p : Procedures)
    if (p.Name == name) return &p;
  return nullptr;
}

}  // namespace velmo::schema
