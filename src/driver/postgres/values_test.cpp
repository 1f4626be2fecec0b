/*
 * Checks the value conversions in both directions with tables of inputs and expected results. The
 * first two tests run server text through normalizeValue, one for readable text and one for exact
 * error messages; the last two do the same for paramText. No database is needed, since both
 * functions work on plain values.
 */
#include "driver/postgres/values.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmo::driver::postgres {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
Time at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

TEST(NormalizeValue, ServerTextBecomesCells) {
  // Some rows guard a particular edge. "1900-01-01 00:00:00+00:19:32" lies 1172 seconds before
  // midnight UTC, hence 23:40:28 on the previous day. The 1960 row adds a positive fraction to
  // negative seconds. Year 10000 has no four-digit form, so the server's text comes back. 25, 1083
  // and 1186 have no case in normalizeValue and take its default. In the bytea row the literal is
  // split so that "A" is not read as part of the hex escape, and the length 3 keeps the leading
  // zero byte.
  struct Case {
    uint32_t type;
    std::string text;
    Cell want;
  } cases[] = {
      {oid::kInt2, "-5", int64_t{-5}},
      {oid::kInt4, "2147483647", int64_t{2147483647}},
      {oid::kInt8, "9223372036854775807", int64_t{9223372036854775807}},
      {oid::kFloat8, "0.1", 0.1},
      {oid::kFloat8, "-1e+300", -1e300},
      {oid::kFloat4, "1.5", 1.5},
      {oid::kFloat8, "NaN", std::string("NaN")},
      {oid::kFloat8, "Infinity", std::string("Infinity")},
      {oid::kFloat4, "-Infinity", std::string("-Infinity")},
      {oid::kNumeric, "12.50", Decimal{"12.50"}},
      {oid::kNumeric, "-123456789012345678901234567890.000000001",
       Decimal{"-123456789012345678901234567890.000000001"}},
      {oid::kNumeric, "NaN", std::string("NaN")},
      {oid::kNumeric, "-Infinity", std::string("-Infinity")},
      {oid::kBool, "t", true},
      {oid::kBool, "f", false},
      {oid::kTimestampTz, "2024-05-01 10:00:00.5+00", at("2024-05-01T10:00:00.5Z")},
      {oid::kTimestampTz, "2024-05-01 10:00:00+05:30", at("2024-05-01T04:30:00Z")},
      {oid::kTimestampTz, "1900-01-01 00:00:00+00:19:32", at("1899-12-31T23:40:28Z")},
      {oid::kTimestamp, "2024-05-01 10:00:00.123456", at("2024-05-01T10:00:00.123456Z")},
      {oid::kTimestamp, "1960-06-01 12:00:00.25", at("1960-06-01T12:00:00.25Z")},
      {oid::kDate, "2024-02-29", at("2024-02-29T00:00:00Z")},
      {oid::kDate, "infinity", std::string("infinity")},
      {oid::kTimestampTz, "-infinity", std::string("-infinity")},
      {oid::kDate, "0044-03-15 BC", std::string("0044-03-15 BC")},
      {oid::kDate, "0001-01-01", std::string("0001-01-01T00:00:00Z")},
      {oid::kTimestampTz, "0001-01-01 00:00:00.25+00", std::string("0001-01-01T00:00:00.25Z")},
      {oid::kTimestamp, "3000-12-31 23:59:59", std::string("3000-12-31T23:59:59Z")},
      {oid::kDate, "10000-01-01", std::string("10000-01-01")},
      {oid::kJson, "{\"a\": [1, 2]}", JsonText{"{\"a\": [1, 2]}"}},
      {oid::kJsonb, "null", JsonText{"null"}},
      {oid::kBytea, "\\x00ff41",
       Bytes{std::string("\0\xff"
                         "A",
                         3)}},
      {oid::kBytea, "\\x", Bytes{""}},
      {oid::kUUID, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {25, "plain text", std::string("plain text")},
      {1083, "10:30:00", std::string("10:30:00")},
      {1186, "1 day 02:00:00", std::string("1 day 02:00:00")},
  };
  for (const auto& c : cases) {
    auto got = normalizeValue(c.type, c.text);
    // ASSERT, not EXPECT, because the next line dereferences got; the row's text in the message
    // tells which case failed.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.type << " " << c.text;
  }
}

TEST(NormalizeValue, UnreadableTextIsAnError) {
  // Each row fails at a different check: leftover characters, overflow, empty input, an unknown
  // boolean, a day missing from the calendar, "T" where a blank is required, and a zone name where
  // a signed offset is expected.
  struct Case {
    uint32_t type;
    std::string text, err;
  } cases[] = {
      {oid::kInt4, "12x", "cannot read \"12x\" as an integer"},
      {oid::kInt8, "99999999999999999999", "cannot read \"99999999999999999999\" as an integer"},
      {oid::kFloat8, "", "cannot read \"\" as a float"},
      {oid::kBool, "yes", "cannot read \"yes\" as a boolean"},
      {oid::kDate, "2024-02-30", "cannot read \"2024-02-30\" as a date or time"},
      {oid::kTimestamp, "2024-05-01T10:00:00", "cannot read \"2024-05-01T10:00:00\" as a date or time"},
      {oid::kTimestampTz, "2024-05-01 10:00:00 UTC", "cannot read \"2024-05-01 10:00:00 UTC\" as a date or time"},
  };
  for (const auto& c : cases) {
    auto got = normalizeValue(c.type, c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ParamText, ValuesBecomeServerText) {
  using query::Value;
  using query::ValueList;
  // An empty want stands for SQL NULL. Quotes in a lone string stay as they are, because escaping
  // applies only to array elements. The mixed list sets a null element beside the string "NULL",
  // and the nested list shows that inner braces are not quoted.
  struct Case {
    Value in;
    std::optional<std::string> want;
  } cases[] = {
      {Value(), std::nullopt},
      {Value(int64_t{-42}), "-42"},
      {Value(0.1), "0.1"},
      {Value(1e20), "1e+20"},
      {Value(std::nan("")), "NaN"},
      {Value(-HUGE_VAL), "-Infinity"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(at("2024-05-01T10:00:00.5+02:00")), "2024-05-01T08:00:00.5Z"},
      {Value("it's \"quoted\""), "it's \"quoted\""},
      {Value(ValueList{}), "{}"},
      {Value(ValueList{1, 2}), "{\"1\",\"2\"}"},
      {Value(ValueList{"a\"b", "c\\d", Value(), "{x,y}", "NULL"}), R"({"a\"b","c\\d",NULL,"{x,y}","NULL"})"},
      {Value(ValueList{Value(ValueList{"x"}), Value(ValueList{"y"})}), R"({{"x"},{"y"}})"},
  };
  for (const auto& c : cases) {
    auto got = paramText(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParamText, NulBytesAreRefused) {
  using query::Value;
  // The explicit lengths matter: built from the bare literal, the string would end at its first
  // NUL and the test would check nothing. The second value hides the byte in a list, so the error
  // has to travel back through arrayLiteral.
  for (const Value& v : {Value(std::string("a\0b", 3)), Value(query::ValueList{std::string("\0", 1)})}) {
    auto got = paramText(v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "text value holds a NUL byte, which PostgreSQL cannot store");
  }
}

}  // namespace
}  // namespace velmo::driver::postgres
