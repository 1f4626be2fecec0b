/*
 * Pins down the JSON coercions with tables of inputs and expected results. The two typed functions
 * have the same signature, so one helper runs either of them over a table, comparing the value on
 * success and the full message on failure. The untyped conversion is tested on its own and then
 * through a procedure-call plan, which is where its results end up.
 */
#include "query/coerce.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "query/build.h"

namespace velmo::query {
namespace {

using json = nlohmann::json;
using schema::LogicalType;
using T = LogicalType;

// Dereferences the parse result unchecked, so pass only well-formed timestamps.
Time at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

// One conversion and its outcome. A case with a non-empty err must fail, and its want is then not
// compared.
struct Case {
  LogicalType type;
  std::string json;  // the argument as JSON text
  Value want;        // when err is empty
  std::string err;
};

// Taking the array by reference lets the compiler deduce its length, so cases can be added without
// a count to maintain.
template <size_t N>
void check(const Case (&cases)[N], Result<Value> (*coerce)(LogicalType, const json&)) {
  for (const auto& c : cases) {
    std::string where = std::string(schema::ToString(c.type)) + " " + c.json;
    // Parsing from text gives each number the JSON kind a real argument would have: 42 is stored
    // as unsigned, -4 as signed and 1e3 as floating point, and the conversion treats these
    // separately.
    auto v = coerce(c.type, json::parse(c.json));
    if (c.err.empty()) {
      // Fatal, because the value is dereferenced on the next line. It ends this helper only, so
      // the remaining cases of the table are skipped.
      ASSERT_TRUE(v) << where << ": " << v.error().message();
      EXPECT_EQ(*v, c.want) << where;
    } else {
      ASSERT_FALSE(v) << where;
      EXPECT_EQ(v.error().message(), c.err) << where;
    }
  }
}

// The integer cases sit on both limits: the smallest and largest 64-bit values pass, and
// 9223372036854775808 fails as an unsigned number. 1e19 and -1e300 fail in the floating-point
// branch. Among the timestamps, 12:00:00.25 at +02:00 must equal 10:00:00.25Z, so the comparison
// is of instants and not of text.
TEST(Coerce, SingleValuesByLogicalType) {
  const Case cases[] = {
      {T::kInteger, "42", int64_t{42}, ""},
      {T::kInteger, "2.9", int64_t{2}, ""},
      {T::kInteger, "-2.9", int64_t{-2}, ""},
      {T::kInteger, "1e3", int64_t{1000}, ""},
      {T::kInteger, "-9223372036854775808", int64_t{INT64_MIN}, ""},
      {T::kInteger, "9223372036854775807", int64_t{INT64_MAX}, ""},
      {T::kInteger, "9223372036854775808", {}, "number 9223372036854775808 is outside the 64-bit integer range"},
      {T::kInteger, "1e19", {}, "number 1e+19 is outside the 64-bit integer range"},
      {T::kInteger, "-1e300", {}, "number -1e+300 is outside the 64-bit integer range"},
      {T::kInteger, "\"2\"", {}, "expected a number"},
      {T::kInteger, "true", {}, "expected a number"},
      {T::kInteger, "null", {}, "expected a number"},
      {T::kFloat, "2.5", 2.5, ""},
      {T::kFloat, "3", 3.0, ""},
      {T::kFloat, "\"2.5\"", {}, "expected a number"},
      {T::kBoolean, "true", true, ""},
      {T::kBoolean, "false", false, ""},
      {T::kBoolean, "1", {}, "expected a boolean"},
      {T::kBoolean, "\"true\"", {}, "expected a boolean"},
      {T::kTimestamp, "\"2024-05-01T10:00:00Z\"", at("2024-05-01T10:00:00Z"), ""},
      {T::kTimestamp, "\"2024-05-01T12:00:00.25+02:00\"", at("2024-05-01T10:00:00.25Z"), ""},
      {T::kTimestamp,
       "\"2024-05-01\"",
       {},
       R"(invalid RFC3339 timestamp "2024-05-01": parsing time "2024-05-01": expected "T" after the date)"},
      {T::kTimestamp,
       "\"2024-05-01 10:00:00Z\"",
       {},
       R"(invalid RFC3339 timestamp "2024-05-01 10:00:00Z": parsing time "2024-05-01 10:00:00Z": expected "T" after the date)"},
      {T::kTimestamp,
       "\"2024-05-01T10:00:00\"",
       {},
       R"(invalid RFC3339 timestamp "2024-05-01T10:00:00": parsing time "2024-05-01T10:00:00": expected a zone ("Z" or +hh:mm))"},
      {T::kTimestamp, "1714557600", {}, "expected an RFC3339 timestamp string"},
      {T::kText, "\"abc\"", "abc", ""},
      {T::kText, "5", {}, "expected a string"},
      {T::kUUID, "\"0b1e0c5a-0000-4000-8000-000000000000\"", "0b1e0c5a-0000-4000-8000-000000000000", ""},
      {T::kUUID, "{}", {}, "expected a string"},
      {T::kUnknown, "\"{1,2}\"", "{1,2}", ""},
      {T::kUnknown, "[1]", {}, "expected a string"},
  };
  check(cases, CoerceValue);
}

// Bad elements mostly come second, after a valid one, which shows that the whole array is checked.
// A number out of range keeps the message of the single-value conversion.
TEST(Coerce, InListsUseListWordingAndKeepTimestampsAsText) {
  const Case cases[] = {
      {T::kInteger, "[1, 2.9, -2.9]", ValueList{int64_t{1}, int64_t{2}, int64_t{-2}}, ""},
      {T::kInteger, "[1, \"2\"]", {}, "expected numbers in array"},
      {T::kInteger, "[1, 1e30]", {}, "number 1e+30 is outside the 64-bit integer range"},
      {T::kFloat, "[1, 2.5]", ValueList{1.0, 2.5}, ""},
      {T::kFloat, "[null]", {}, "expected numbers in array"},
      {T::kBoolean, "[true, false]", ValueList{true, false}, ""},
      {T::kBoolean, "[true, 0]", {}, "expected booleans in array"},
      {T::kTimestamp, "[\"2024-05-01T10:00:00Z\", \"2024-05-01\"]", ValueList{"2024-05-01T10:00:00Z", "2024-05-01"},
       ""},
      {T::kTimestamp, "[1]", {}, "expected strings in array"},
      {T::kText, "[\"a\", \"b\"]", ValueList{"a", "b"}, ""},
      {T::kUUID, "[\"a\", 1]", {}, "expected strings in array"},
  };
  check(cases, CoerceList);
}

// Procedure arguments have no column type: each keeps the kind its JSON value has.
TEST(Coerce, ValuesWithoutATypeKeepTheirJSONKind) {
  // Inputs are JSON objects built in code, not parsed text, because one of them holds a byte that
  // is invalid UTF-8 and the parser would reject it. The ULL suffix makes the large numbers
  // unsigned, and the object case expects its keys sorted, as the library stores them.
  const struct {
    json in;
    Value want;
  } cases[] = {
      {json(nullptr), Value()},
      {json(true), true},
      {json(-4), int64_t{-4}},
      {json(9223372036854775807ULL), int64_t{INT64_MAX}},
      {json(9223372036854775808ULL), "9223372036854775808"},  // beyond int64: exact digits, never wrapped
      {json(1.5), 1.5},
      {json("2024-05-01T10:00:00Z"), "2024-05-01T10:00:00Z"},  // stays text: no type says timestamp
      {json::parse(R"({"b":[1,"x"],"a":null})"), R"({"a":null,"b":[1,"x"]})"},
      {json::array({1, "two"}), R"([1,"two"])"},
      {json::array({std::string("bad \xff byte")}), "[\"bad \xEF\xBF\xBD byte\"]"},  // replaced, no throw
  };
  // The failure message dumps the input with the replace handler too; the default one would throw
  // on the case with the bad byte.
  for (const auto& c : cases)
    EXPECT_EQ(ValueFromJSON(c.in), c.want) << c.in.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Three mismatches between arguments and parameters in one call: the array for "b" becomes the
// text "[1]", "unused" stays in Params though no parameter has that name, and "c" has no argument
// yet raises no error at this stage.
TEST(Coerce, ProcedureCallsConvertEveryArgumentOnce) {
  auto plan = BuildProcedureCall("p", {{"b", json::parse("[1]")}, {"a", 2}, {"unused", "x"}}, {"a", "b", "c"});
  EXPECT_EQ(plan.Name, "p");
  EXPECT_EQ(plan.ParamOrder, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(plan.Params, (std::map<std::string, Value>{{"a", int64_t{2}}, {"b", "[1]"}, {"unused", "x"}}));
}

}  // namespace
}  // namespace velmo::query
