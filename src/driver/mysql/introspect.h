// Reading the current database's catalogue into the schema model.
#pragma once

#include <string_view>

#include "base/error.h"
#include "driver/catalog.h"
#include "driver/driver.h"
#include "schema/schema.h"

namespace velmo::driver::mysql {

// Maps a catalogue data_type (any letter case) onto the portable types.
schema::LogicalType mapLogicalType(std::string_view dataType);

// Tables and views with their columns, primary and foreign keys, then stored procedures with
// their IN and INOUT parameters, of the connection's default database (none: empty model).
Result<schema::SchemaModel> introspect(const CatalogQuery& query);

}  // namespace velmo::driver::mysql
