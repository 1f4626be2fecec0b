// Coercion of JSON tool arguments into typed values by the column's logical type.
//
//   integer    JSON number -> 64-bit integer, fraction dropped toward zero (2.9 -> 2, -2.9 -> -2)
//   float      JSON number -> double
//   boolean    true/false
//   timestamp  RFC 3339 string -> time point
//   other      (text, uuid, unknown) string -> text
//
// Elements of an "in" list are coerced with list wording, and for timestamp columns they stay
// text (not parsed). Numbers outside the 64-bit integer range are an error, never wrapped.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "query/plan.h"
#include "schema/schema.h"

namespace velmo::query {

// One value for a column of the given type. Errors: "expected a number", "expected a boolean",
// "expected an RFC3339 timestamp string", "invalid RFC3339 timestamp %q: <cause>",
// "expected a string".
Result<Value> CoerceValue(schema::LogicalType type, const nlohmann::json& value);

// The elements of a JSON array for an "in" filter, as one list value. Errors: "expected numbers
// in array", "expected booleans in array", "expected strings in array". The caller checks that
// the value is a non-empty array.
Result<Value> CoerceList(schema::LogicalType type, const nlohmann::json& array);

// A value as its JSON kind makes it, for arguments without a column type (procedure
// arguments): null, boolean, integer (an unsigned one beyond the 64-bit signed range as its
// decimal digits, for the server to read for the parameter's type), float, text; arrays and
// objects as their JSON text, invalid UTF-8 replaced.
Value ValueFromJSON(const nlohmann::json& value);

}  // namespace velmo::query
