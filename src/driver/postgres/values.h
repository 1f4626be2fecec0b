// Value conversions of the postgres driver: bound parameters to their text form, result columns
// from the server's text form to Cells.
//
// Result decoding by column type (the session runs with TimeZone UTC, DateStyle ISO and hex
// bytea output, see conn.cpp):
//   int2/int4/int8 -> int64_t; float4/float8 -> double; numeric -> Decimal (exact digits);
//   bool -> bool; timestamp, timestamptz, date -> Time (a timestamp without zone is read as
//   UTC); json/jsonb -> JsonText; bytea -> Bytes; uuid -> 36-character lower-case text; every
//   other type -> its text form.
// Values that JSON numbers and Time cannot carry stay valid JSON as text:
//   float or numeric NaN, Infinity, -Infinity -> the strings "NaN", "Infinity", "-Infinity";
//   timestamp/date infinity, -infinity and BC dates -> the server's text ("infinity",
//   "0044-03-15 BC"); dates outside the range of Time (before 1677 or after 2262) -> the
//   RFC 3339 text of that instant as a string ("0001-01-01T00:00:00Z").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "driver/driver.h"
#include "query/plan.h"

namespace velmo::driver::postgres {

// Type identifiers of the built-in types that decode to something other than text.
namespace oid {
inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kInt8 = 20;
inline constexpr uint32_t kInt2 = 21;
inline constexpr uint32_t kInt4 = 23;
inline constexpr uint32_t kJson = 114;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kDate = 1082;
inline constexpr uint32_t kTimestamp = 1114;
inline constexpr uint32_t kTimestampTz = 1184;
inline constexpr uint32_t kNumeric = 1700;
inline constexpr uint32_t kUUID = 2950;
inline constexpr uint32_t kJsonb = 3802;
}  // namespace oid

// Decodes one non-NULL result value given in text form. Fails when the text does not read as
// its type (which the server never sends).
Result<Cell> normalizeValue(uint32_t typeOid, std::string_view text);

// The text form of a bound value, nothing for NULL: integers and floats in decimal (NaN and the
// infinities as the server spells them), booleans as true/false, times as RFC 3339, text as is,
// lists as an array literal with every element quoted. Text holding a NUL byte is refused, as
// the server cannot store it.
Result<std::optional<std::string>> paramText(const query::Value& v);

// Reads a date, timestamp or timestamptz in the server's ISO text form.
Result<Cell> parsePgTime(std::string_view text);

}  // namespace velmo::driver::postgres
