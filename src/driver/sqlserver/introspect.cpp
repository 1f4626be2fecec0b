#include "driver/sqlserver/introspect.h"

#include <string>

#include "base/strings.h"

namespace velmo::driver::sqlserver {
namespace {

constexpr std::string_view kTablesSQL =
    "\n\t\tSELECT t.name AS relation_name, CAST(ISNULL(ep.value, '') AS nvarchar(max)) AS comment, CAST(0 AS "
    "bit) AS is_view\n\t\tFROM sys.tables t\n\t\tLEFT JOIN sys.extended_properties ep ON ep.major_id = "
    "t.object_id AND ep.minor_id = 0 AND ep.name = 'MS_Description'\n\t\tWHERE t.is_ms_shipped = "
    "0\n\t\tUNION ALL\n\t\tSELECT v.name AS relation_name, CAST(ISNULL(ep.value, '') AS nvarchar(max)) AS "
    "comment, CAST(1 AS bit) AS is_view\n\t\tFROM sys.views v\n\t\tLEFT JOIN sys.extended_properties ep ON "
    "ep.major_id = v.object_id AND ep.minor_id = 0 AND ep.name = 'MS_Description'\n\t\tWHERE v.is_ms_shipped "
    "= 0\n\t\tORDER BY relation_name";
constexpr std::string_view kColumnsSQL =
    "\n\t\tSELECT o.name, c.name, ty.name, c.is_nullable,\n\t\t       CASE\n\t\t         WHEN ty.name IN "
    "('nvarchar', 'nchar') AND c.max_length > 0 THEN c.max_length / 2\n\t\t         WHEN c.max_length > 0 "
    "THEN c.max_length\n\t\t         ELSE 0\n\t\t       END AS max_length,\n\t\t       CAST(ISNULL(ep.value, "
    "'') AS nvarchar(max))\n\t\tFROM sys.objects o\n\t\tJOIN sys.columns c ON c.object_id = "
    "o.object_id\n\t\tJOIN sys.types ty ON ty.user_type_id = c.user_type_id\n\t\tLEFT JOIN "
    "sys.extended_properties ep ON ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = "
    "'MS_Description'\n\t\tWHERE o.type IN ('U', 'V') AND o.is_ms_shipped = 0\n\t\tORDER BY o.name, "
    "c.column_id";
constexpr std::string_view kPrimaryKeysSQL =
    "\n\t\tSELECT t.name, c.name\n\t\tFROM sys.key_constraints kc\n\t\tJOIN sys.index_columns ic ON "
    "ic.object_id = kc.parent_object_id AND ic.index_id = kc.unique_index_id\n\t\tJOIN sys.tables t ON "
    "t.object_id = kc.parent_object_id\n\t\tJOIN sys.columns c ON c.object_id = t.object_id AND c.column_id = "
    "ic.column_id\n\t\tWHERE kc.type = 'PK'\n\t\tORDER BY t.name, ic.key_ordinal";
constexpr std::string_view kForeignKeysSQL =
    "\n\t\tSELECT pt.name, fk.name, pc.name, rt.name, rc.name\n\t\tFROM sys.foreign_keys fk\n\t\tJOIN "
    "sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id\n\t\tJOIN sys.tables pt ON "
    "pt.object_id = fk.parent_object_id\n\t\tJOIN sys.columns pc ON pc.object_id = pt.object_id AND "
    "pc.column_id = fkc.parent_column_id\n\t\tJOIN sys.tables rt ON rt.object_id = "
    "fk.referenced_object_id\n\t\tJOIN sys.columns rc ON rc.object_id = rt.object_id AND rc.column_id = "
    "fkc.referenced_column_id\n\t\tORDER BY pt.name, fk.name, fkc.constraint_column_id";
constexpr std::string_view kProceduresSQL =
    "\n\t\tSELECT p.name, CAST(ISNULL(ep.value, '') AS nvarchar(max))\n\t\tFROM sys.procedures p\n\t\tLEFT "
    "JOIN sys.extended_properties ep ON ep.major_id = p.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description'\n\t\tWHERE p.is_ms_shipped = 0\n\t\tORDER BY p.name";
constexpr std::string_view kParamsSQL =
    "\n\t\tSELECT p.name, REPLACE(pa.name, '@', ''), ty.name\n\t\tFROM sys.procedures p\n\t\tJOIN "
    "sys.parameters pa ON pa.object_id = p.object_id\n\t\tJOIN sys.types ty ON ty.user_type_id = "
    "pa.user_type_id\n\t\tWHERE p.is_ms_shipped = 0 AND pa.is_output = 0\n\t\tORDER BY p.name, "
    "pa.parameter_id";

struct TypeName {
  std::string_view name;
  schema::LogicalType type;
};

constexpr TypeName kTypes[] = {
    {"int", schema::LogicalType::kInteger},
    {"bigint", schema::LogicalType::kInteger},
    {"smallint", schema::LogicalType::kInteger},
    {"tinyint", schema::LogicalType::kInteger},
    {"bit", schema::LogicalType::kBoolean},
    {"real", schema::LogicalType::kFloat},
    {"float", schema::LogicalType::kFloat},
    {"decimal", schema::LogicalType::kFloat},
    {"numeric", schema::LogicalType::kFloat},
    {"money", schema::LogicalType::kFloat},
    {"smallmoney", schema::LogicalType::kFloat},
    {"char", schema::LogicalType::kText},
    {"varchar", schema::LogicalType::kText},
    {"text", schema::LogicalType::kText},
    {"nchar", schema::LogicalType::kText},
    {"nvarchar", schema::LogicalType::kText},
    {"ntext", schema::LogicalType::kText},
    {"date", schema::LogicalType::kTimestamp},
    {"time", schema::LogicalType::kTimestamp},
    {"datetime", schema::LogicalType::kTimestamp},
    {"datetime2", schema::LogicalType::kTimestamp},
    {"smalldatetime", schema::LogicalType::kTimestamp},
    {"datetimeoffset", schema::LogicalType::kTimestamp},
    {"uniqueidentifier", schema::LogicalType::kUUID},
};

}  // namespace

schema::LogicalType mapLogicalType(std::string_view dataType) {
  std::string lower = toLower(dataType);
  for (const auto& t : kTypes)
    if (t.name == lower) return t.type;
  return schema::LogicalType::kUnknown;
}

Result<schema::SchemaModel> introspect(const CatalogQuery& query) {
  return AssembleCatalog(query, {.Engine = "sqlserver",
                                 .Tables = kTablesSQL,
                                 .Columns = kColumnsSQL,
                                 .PrimaryKeys = kPrimaryKeysSQL,
                                 .ForeignKeys = kForeignKeysSQL,
                                 .Procedures = kProceduresSQL,
                                 .Params = kParamsSQL,
                                 .MapType = mapLogicalType});
}

}  // namespace velmo::driver::sqlserver
