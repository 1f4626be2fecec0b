#include "driver/mysql/introspect.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"

namespace velmo::driver::mysql {
namespace {

constexpr std::string_view kTablesSQL =
    "\n\t\tSELECT table_name, table_comment, table_type\n\t\tFROM "
    "information_schema.tables\n\t\tWHERE "
    "table_schema = DATABASE() AND table_type IN ('BASE TABLE', 'VIEW')\n\t\tORDER BY table_name";
constexpr std::string_view kColumnsSQL =
    "\n\t\tSELECT table_name, column_name, data_type, is_nullable = 'YES', "
    "COALESCE(character_maximum_length, 0), COALESCE(column_comment, '')\n\t\tFROM "
    "information_schema.columns\n\t\tWHERE table_schema = DATABASE()\n\t\tORDER BY table_name, "
    "ordinal_position";
constexpr std::string_view kPrimaryKeysSQL =
    "\n\t\tSELECT table_name, column_name\n\t\tFROM information_schema.key_column_usage\n\t\tWHERE "
    "table_schema = DATABASE() AND constraint_name = 'PRIMARY'\n\t\tORDER BY table_name, "
    "ordinal_position";
constexpr std::string_view kForeignKeysSQL =
    "\n\t\tSELECT table_name, constraint_name, column_name, referenced_table_name, "
    "referenced_column_name\n\t\tFROM information_schema.key_column_usage\n\t\tWHERE table_schema "
    "= "
    "DATABASE() AND referenced_table_name IS NOT NULL\n\t\tORDER BY table_name, constraint_name, "
    "ordinal_position";
constexpr std::string_view kProceduresSQL =
    "\n\t\tSELECT routine_name, COALESCE(routine_comment, '')\n\t\tFROM "
    "information_schema.routines\n\t\tWHERE "
    "routine_schema = DATABASE() AND routine_type = 'PROCEDURE'\n\t\tORDER BY routine_name";
constexpr std::string_view kParamsSQL =
    "\n\t\tSELECT specific_name, parameter_name, data_type\n\t\tFROM "
    "information_schema.parameters\n\t\tWHERE "
    "specific_schema = DATABASE() AND parameter_mode IN ('IN', 'INOUT')\n\t\tORDER BY "
    "specific_name, "
    "ordinal_position";

struct TypeName {
  std::string_view name;
  schema::LogicalType type;
};

constexpr TypeName kTypes[] = {
    {"int", schema::LogicalType::kInteger},        {"integer", schema::LogicalType::kInteger},
    {"tinyint", schema::LogicalType::kInteger},    {"smallint", schema::LogicalType::kInteger},
    {"mediumint", schema::LogicalType::kInteger},  {"bigint", schema::LogicalType::kInteger},
    {"float", schema::LogicalType::kFloat},        {"double", schema::LogicalType::kFloat},
    {"real", schema::LogicalType::kFloat},         {"decimal", schema::LogicalType::kFloat},
    {"numeric", schema::LogicalType::kFloat},      {"bool", schema::LogicalType::kBoolean},
    {"boolean", schema::LogicalType::kBoolean},    {"char", schema::LogicalType::kText},
    {"varchar", schema::LogicalType::kText},       {"text", schema::LogicalType::kText},
    {"tinytext", schema::LogicalType::kText},      {"mediumtext", schema::LogicalType::kText},
    {"longtext", schema::LogicalType::kText},      {"enum", schema::LogicalType::kText},
    {"date", schema::LogicalType::kTimestamp},     {"time", schema::LogicalType::kTimestamp},
    {"datetime", schema::LogicalType::kTimestamp}, {"timestamp", schema::LogicalType::kTimestamp},
};

// Catalogue cells arrive as text or integers; NULL reads as empty text or 0.
std::string text(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* d = std::get_if<Decimal>(&c)) return d->Digits;
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  return "";
}

int64_t integer(const Cell& c) {
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  int64_t v = 0;
  if (auto* d = std::get_if<Decimal>(&c)) std::from_chars(d->Digits.data(), d->Digits.data() + d->Digits.size(), v);
  return v;
}

// Tables in a map by name, plus their names in query order.
struct Tables {
  std::map<std::string, schema::Table> byName;
  std::vector<std::string> order;
  schema::Table* find(const std::string& name) {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &it->second;
  }
};

Status loadTables(const CatalogQuery& query, Tables& tables) {
  auto rs = query(kTablesSQL, "mysql: listing tables/views");
  if (!rs) return std::unexpected(rs.error());
  for (const auto& row : rs->Rows) {
    schema::Table t;
    t.Name = text(row[0]);
    t.Comment = text(row[1]);
    t.Kind = text(row[2]) == "VIEW" ? schema::RelationKind::kView : schema::RelationKind::kTable;
    if (tables.byName.emplace(t.Name, t).second) tables.order.push_back(t.Name);
  }
  return {};
}

Status loadColumns(const CatalogQuery& query, Tables& tables) {
  auto rs = query(kColumnsSQL, "mysql: listing columns");
  if (!rs) return std::unexpected(rs.error());
  for (const auto& row : rs->Rows) {
    schema::Table* t = tables.find(text(row[0]));
    if (t == nullptr) continue;
    t->Columns.push_back(schema::Column{.Name = text(row[1]),
                                        .Comment = text(row[5]),
                                        .Type = mapLogicalType(text(row[2])),
                                        .Nullable = integer(row[3]) != 0,
                                        .MaxLength = integer(row[4])});
  }
  return {};
}

Status loadPrimaryKeys(const CatalogQuery& query, Tables& tables) {
  auto rs = query(kPrimaryKeysSQL, "mysql: listing primary keys");
  if (!rs) return std::unexpected(rs.error());
  for (const auto& row : rs->Rows) {
    if (schema::Table* t = tables.find(text(row[0]))) t->PrimaryKey.push_back(text(row[1]));
  }
  return {};
}

Status loadForeignKeys(const CatalogQuery& query, Tables& tables) {
  auto rs = query(kForeignKeysSQL, "mysql: listing foreign keys");
  if (!rs) return std::unexpected(rs.error());
  struct Group {
    std::string table;
    schema::ForeignKey fk;
  };
  std::map<std::string, Group> groups;
  std::vector<std::string> order;
  for (const auto& row : rs->Rows) {
    std::string table = text(row[0]);
    std::string key = table + "." + text(row[1]);
    auto [it, created] = groups.try_emplace(key);
    if (created) {
      it->second.table = table;
      it->second.fk.RefTable = text(row[3]);
      order.push_back(key);
    }
    it->second.fk.Columns.push_back(text(row[2]));
    it->second.fk.RefColumns.push_back(text(row[4]));
  }
  for (const auto& key : order) {
    auto& g = groups[key];
    if (schema::Table* t = tables.find(g.table)) t->ForeignKeys.push_back(std::move(g.fk));
  }
  return {};
}

Result<std::vector<schema::Procedure>> loadProcedures(const CatalogQuery& query) {
  auto rs = query(kProceduresSQL, "mysql: listing procedures");
  if (!rs) return std::unexpected(rs.error());
  std::map<std::string, schema::Procedure> byName;
  std::vector<std::string> order;
  for (const auto& row : rs->Rows) {
    std::string name = text(row[0]);
    if (byName.insert_or_assign(name, schema::Procedure{.Name = name, .Comment = text(row[1])}).second)
      order.push_back(name);
  }
  auto params = query(kParamsSQL, "mysql: listing procedure params");
  if (!params) return std::unexpected(params.error());
  for (const auto& row : params->Rows) {
    auto it = byName.find(text(row[0]));
    std::string name = text(row[1]);
    if (it == byName.end() || name.empty()) continue;
    it->second.Params.push_back({.Name = name, .Type = mapLogicalType(text(row[2])), .Nullable = true});
  }
  std::vector<schema::Procedure> out;
  for (const auto& name : order) out.push_back(std::move(byName[name]));
  return out;
}

}  // namespace

schema::LogicalType mapLogicalType(std::string_view dataType) {
  std::string lower = toLower(dataType);
  for (const auto& t : kTypes)
    if (t.name == lower) return t.type;
  return schema::LogicalType::kUnknown;
}

Result<schema::SchemaModel> introspect(const CatalogQuery& query) {
  Tables tables;
  for (auto load : {loadTables, loadColumns, loadPrimaryKeys, loadForeignKeys}) {
    if (auto st = load(query, tables); !st) return std::unexpected(st.error());
  }
  auto procedures = loadProcedures(query);
  if (!procedures) return std::unexpected(procedures.error());
  schema::SchemaModel model;
  for (const auto& name : tables.order) model.Tables.push_back(std::move(tables.byName[name]));
  model.Procedures = std::move(*procedures);
  return model;
}

}  // namespace velmo::driver::mysql
