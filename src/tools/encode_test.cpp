/*
 * Checks the exact text appendCell and appendRows produce and, for single cells, that a separate
 * JSON parser accepts it.
 */
#include "tools/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmo::tools {
namespace {

// The two finite extremes sit on the edges of plain notation: 0.000001 is still inside and prints
// in full, while 1e21 is already outside and prints as 1e+21. The byte string needs its explicit
// length 2, or it would end at the leading zero byte.
TEST(Encode, CellsBecomeValidJSON) {
  struct Case {
    driver::Cell cell;
    std::string want;
  } cases[] = {
      {std::monostate{}, "null"},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {std::nan(""), "\"NaN\""},
      {-INFINITY, "\"-Infinity\""},
      {driver::Decimal{"12345678901234567890.10"}, "12345678901234567890.10"},
      {driver::Decimal{"NaN"}, "\"NaN\""},
      {std::string("<tag> \"q\""), "\"\\u003ctag\\u003e \\\"q\\\"\""},
      {*parseRFC3339("2024-05-01T10:00:00.25+02:00"), "\"2024-05-01T08:00:00.25Z\""},
      {driver::JsonText{R"({"a":[1,2]})"}, R"({"a":[1,2]})"},
      {driver::Bytes{std::string("\x00\xff", 2)}, "\"AP8=\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCell(out, c.cell);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(Encode, RowsSortKeysAndLaterDuplicateWins) {
  std::string out;
  // Column b stands at positions 0 and 2, so the value 3 wins over 1.
  appendRows(out, {"b", "a", "b"}, {{int64_t{1}, int64_t{2}, int64_t{3}}, {std::monostate{}, true, false}});
  EXPECT_EQ(out, R"([{"a":2,"b":3},{"a":true,"b":false}])");
  std::string empty;
  appendRows(empty, {"a"}, {});
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace velmo::tools
