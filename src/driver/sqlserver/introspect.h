// Reading the current database's catalogue into the schema model.
#pragma once

#include <string_view>

#include "base/error.h"
#include "driver/catalog.h"
#include "driver/driver.h"
#include "schema/schema.h"

namespace velmo::driver::sqlserver {

// Maps a catalogue type name (any letter case) onto the portable types.
schema::LogicalType mapLogicalType(std::string_view dataType);

// User tables and views of the connection's database, in all its schemas, with their columns,
// primary and foreign keys, then user procedures with their input parameters.
Result<schema::SchemaModel> introspect(const CatalogQuery& query);

}  // namespace velmo::driver::sqlserver
