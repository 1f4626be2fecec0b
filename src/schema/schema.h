// The engine-neutral schema model that introspection produces.
//
// A model is built once per introspection and read-only afterwards; it is shared by the policy
// engine, the plan builders and the tools of one connector. Lookups compare names exactly
// (byte for byte) and return the first match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::schema {

// Portable column types. The text values are the wire/JSON names.
enum class LogicalType { kText, kInteger, kFloat, kBoolean, kTimestamp, kUUID, kUnknown };
enum class RelationKind { kTable, kView };

std::string_view ToString(LogicalType t);   // "text", "integer", ...
std::string_view ToString(RelationKind k);  // "table" or "view"

struct Column {
  std::string Name;
  std::string Comment;
  LogicalType Type = LogicalType::kUnknown;
  bool Nullable = false;
  int64_t MaxLength = 0;
};

struct ForeignKey {
  std::vector<std::string> Columns;
  std::string RefTable;
  std::vector<std::string> RefColumns;
};

struct Table {
  std::string Name;
  std::string Comment;
  RelationKind Kind = RelationKind::kTable;
  std::vector<Column> Columns;
  std::vector<std::string> PrimaryKey;
  std::vector<ForeignKey> ForeignKeys;

  const Column* FindColumn(std::string_view name) const;
  bool IsPrimaryKey(std::string_view column) const;
};

struct ProcedureParam {
  std::string Name;
  LogicalType Type = LogicalType::kUnknown;
  bool Nullable = true;
};

struct Procedure {
  std::string Name;
  std::string Comment;
  std::vector<ProcedureParam> Params;
};

struct SchemaModel {
  std::vector<Table> Tables;
  std::vector<Procedure> Procedures;

  const Table* FindTable(std::string_view name) const;
  const Procedure* FindProcedure(std::string_view name) const;
};

}  // namespace velmo::schema
