/*
 * Supplies the MySQL catalogue queries and type mapping with which AssembleCatalog builds a schema
 * model. introspect holds no connection: it passes on the caller's query function, and
 * mapLogicalType goes along as a callback for type names. The queries filter on DATABASE(), which
 * is NULL without a default database, so they then match no rows.
 */
#include "driver/mysql/introspect.h"

#include <string>

#include "base/strings.h"

namespace velmo::driver::mysql {
namespace {

// The type filter leaves out other kinds of relation, such as SYSTEM VIEW.
constexpr std::string_view kTablesSQL =
    "\n\t\tSELECT table_name, table_comment, table_type\n\t\tFROM "
    "information_schema.tables\n\t\tWHERE "
    "table_schema = DATABASE() AND table_type IN ('BASE TABLE', 'VIEW')\n\t\tORDER BY table_name";
// The comparison yields 1 or 0, and COALESCE turns the NULL length of non-character columns into
// 0.
constexpr std::string_view kColumnsSQL =
    "\n\t\tSELECT table_name, column_name, data_type, is_nullable = 'YES', "
    "COALESCE(character_maximum_length, 0), COALESCE(column_comment, '')\n\t\tFROM "
    "information_schema.columns\n\t\tWHERE table_schema = DATABASE()\n\t\tORDER BY table_name, "
    "ordinal_position";
// MySQL names each primary key PRIMARY. Here ordinal_position is the column's place within the
// key, not within the table.
constexpr std::string_view kPrimaryKeysSQL =
    "\n\t\tSELECT table_name, column_name\n\t\tFROM information_schema.key_column_usage\n\t\tWHERE "
    "table_schema = DATABASE() AND constraint_name = 'PRIMARY'\n\t\tORDER BY table_name, "
    "ordinal_position";
// Primary and unique keys have no referenced table and are filtered out. The order keeps the rows
// of a composite key together, with its columns in key order.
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
// Stored functions have IN parameters too, so rows can arrive for names that the procedure query
// does not list.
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

// Keys must be lower case, because mapLogicalType lowers its input before comparing. They are bare
// names, as data_type gives them without length or sign: "int unsigned" would not match.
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

}  // namespace

schema::LogicalType mapLogicalType(std::string_view dataType) {
  std::string lower = toLower(dataType);
  for (const auto& t : kTypes)
    if (t.name == lower) return t.type;
  return schema::LogicalType::kUnknown;
}

Result<schema::SchemaModel> introspect(const CatalogQuery& query) {
  return AssembleCatalog(query, {.Engine = "mysql",
                                 .Tables = kTablesSQL,
                                 .Columns = kColumnsSQL,
                                 .PrimaryKeys = kPrimaryKeysSQL,
                                 .ForeignKeys = kForeignKeysSQL,
                                 .Procedures = kProceduresSQL,
                                 .Params = kParamsSQL,
                                 .MapType = mapLogicalType});
}

}  // namespace velmo::driver::mysql
