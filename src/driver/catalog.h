// Assembling a schema model from catalogue queries whose rows have the same shape in every
// engine that answers them from information-schema-like views (MySQL, SQL Server): only the
// statements, the error prefix and the type names differ.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "driver/driver.h"
#include "schema/schema.h"

namespace velmo::driver {

// Runs one catalogue query without arguments; failures of the statement carry errContext.
using CatalogQuery = std::function<Result<ResultSet>(std::string_view sql, std::string_view errContext)>;

// The six statements and what the rows mean:
//   Tables      name, comment, view flag ("VIEW" or a true value marks a view)
//   Columns     table, column, type name, nullable flag, maximum length, comment
//   PrimaryKeys table, column (in key order)
//   ForeignKeys table, constraint, column, referenced table, referenced column (in key order)
//   Procedures  name, comment
//   Params      procedure, parameter (rows with an empty name are skipped), type name
struct CatalogStatements {
  std::string_view Engine;  // prefixes the error contexts: "<engine>: listing columns"
  std::string_view Tables, Columns, PrimaryKeys, ForeignKeys, Procedures, Params;
  schema::LogicalType (*MapType)(std::string_view typeName);
};

// Tables and views in the order of the Tables statement, then the procedures in theirs.
Result<schema::SchemaModel> AssembleCatalog(const CatalogQuery& query, const CatalogStatements& statements);

}  // namespace velmo::driver
