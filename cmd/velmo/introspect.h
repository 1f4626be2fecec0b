// `velmo introspect`: prints the introspected schema of every configured connector.
#pragma once

#include <ostream>

#include "schema/schema.h"

namespace velmo::cmd {

// The schema listing: relations with comments, columns, primary and foreign keys.
void printSchema(std::ostream& out, const schema::SchemaModel& model);

}  // namespace velmo::cmd
