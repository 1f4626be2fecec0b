/*
 * Turns JSON arguments into typed values, either by a column's logical type or, where there is no
 * column, by the kind of the JSON itself. Single values and list elements share the integer
 * conversion, so both truncate and check the range alike, but each has its own error wording. The
 * typed conversions report the first mismatch as an error, while the untyped one has no error
 * result and falls back to text. Nothing here keeps state between calls.
 */
#include "query/coerce.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velmo::query {
namespace {

using schema::LogicalType;
using json = nlohmann::json;

// Builds the value in place inside the result (moving a fresh Value into a Result trips a
// false -Wmaybe-uninitialized in GCC 12).
template <typename X>
Result<Value> ok(X x) {
  return Result<Value>(std::in_place, std::move(x));
}

// A JSON number as a 64-bit integer; fractions are dropped toward zero.
Result<Value> toInteger(const json& v) {
  // Has to come first: is_number_integer is also true for unsigned numbers, and reading a large
  // one as int64_t would wrap. The parser stores non-negative integers such as 42 as unsigned.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail("number {} is outside the 64-bit integer range", v.dump());
    return ok(static_cast<int64_t>(v.get<uint64_t>()));
  }
  if (v.is_number_integer()) return ok(v.get<int64_t>());
  // Numbers written with a fraction or exponent arrive here: -2.9 becomes -2 and 1e3 becomes 1000.
  double f = std::trunc(v.get<double>());
  // 2^63 is exactly representable; every double below it (and at or above -2^63) fits.
  constexpr double kLimit = 9223372036854775808.0;
  // Tested before the cast, because converting an out-of-range double to an integer is undefined
  // behaviour. The negated form also refuses NaN, for which both comparisons are false.
  if (!(f >= -kLimit && f < kLimit)) return Fail("number {} is outside the 64-bit integer range", v.dump());
  return ok(static_cast<int64_t>(f));
}

Result<Value> toTimestamp(const json& v) {
  if (!v.is_string()) return Fail("expected an RFC3339 timestamp string");
  const auto& s = v.get_ref<const std::string&>();
  auto t = parseRFC3339(s);
  if (!t) return Fail(t.error().Wrap(fmt::format("invalid RFC3339 timestamp {}", quote(s))));
  return ok(*t);
}

}  // namespace

// A JSON null matches none of the kinds asked for, so it is an error for every logical type.
// Strings are not read as numbers or booleans either.
Result<Value> CoerceValue(LogicalType type, const json& value) {
  switch (type) {
    case LogicalType::kInteger:
      if (!value.is_number()) return Fail("expected a number");
      return toInteger(value);
    case LogicalType::kFloat:
      if (!value.is_number()) return Fail("expected a number");
      return ok(value.get<double>());
    case LogicalType::kBoolean:
      if (!value.is_boolean()) return Fail("expected a boolean");
      return ok(value.get<bool>());
    case LogicalType::kTimestamp:
      return toTimestamp(value);
    case LogicalType::kText:
    case LogicalType::kUUID:
    case LogicalType::kUnknown:
      // These types share the string check after the switch; a UUID's format is not examined.
      break;
  }
  if (!value.is_string()) return Fail("expected a string");
  return ok(value.get<std::string>());
}

// Ends at the first unsuitable element and returns no partial list.
Result<Value> CoerceList(LogicalType type, const json& array) {
  ValueList out;
  out.reserve(array.size());
  for (const auto& item : array) {
    switch (type) {
      case LogicalType::kInteger: {
        if (!item.is_number()) return Fail("expected numbers in array");
        auto v = toInteger(item);
        // The element is a number but out of range, so toInteger's own message is passed on
        // instead of the list wording.
        if (!v) return Fail(v.error());
        out.push_back(std::move(*v));
        break;
      }
      case LogicalType::kFloat:
        if (!item.is_number()) return Fail("expected numbers in array");
        out.emplace_back(item.get<double>());
        break;
      case LogicalType::kBoolean:
        if (!item.is_boolean()) return Fail("expected booleans in array");
        out.emplace_back(item.get<bool>());
        break;
      default:  // text, uuid, unknown, and timestamps, which stay text in lists
        if (!item.is_string()) return Fail("expected strings in array");
        out.emplace_back(item.get<std::string>());
        break;
    }
  }
  return ok(std::move(out));
}

Value ValueFromJSON(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // 9223372036854775807 still fits and becomes an integer; one more is returned as the text
      // "9223372036854775808".
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return std::to_string(u);
    }
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return v.get<std::string>();
    default:
      // The default error handler of dump throws on invalid UTF-8; replace substitutes U+FFFD
      // instead. The indent of -1 gives compact text on one line.
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace velmo::query
