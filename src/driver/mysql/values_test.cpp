// How column values come back from the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "driver/mysql/mysql_test_support.h"

namespace velmo::driver::mysql {
namespace {

// Selects the given columns of the single row with this id; the filter value is bound as an
// argument.
query::QueryPlan samplesPlan(std::vector<std::string> columns, int64_t id) {
  query::QueryPlan plan{.Table = "type_samples", .Columns = std::move(columns), .Limit = 1};
  auto& f = plan.Filters.emplace_back();
  f.Column = "id";
  f.Op = "eq";
  f.Val.emplace(id);
  return plan;
}

// Loads four rows and reads them back through the driver: row 1 has a value for each listed
// column, row 2 only NULLs besides its id, row 3 values at the edge of their range, and row 4 zero
// dates.
TEST_F(MySQLFixture, ValuesAreNormalised) {
  // 5000 bytes plus a 4-byte tail make 5004, well over the 256 inline bytes, so c_text exercises
  // the second fetch in columnText.
  std::string longText(5000, 'x');
  longText += "\xC3\xA9nd";  // multi-byte tail, past the inline buffer
  // The text passes through fmt::format, so the JSON braces are doubled and the two {} take the
  // c_varchar and c_text values. The UTC time zone fixes which instant the TIMESTAMP literal
  // means, and clearing sql_mode lets the server accept the zero dates of row 4.
  ASSERT_TRUE(scratch_->Exec(fmt::format(R"(
    SET time_zone = '+00:00';
    INSERT INTO type_samples VALUES (1,
      -5, 1, 0, -300, 8000000, -2147483648, -9000000000, 18446744073709551615,
      1.1, 2.5, -0.125, 1234.5678, 12.3,
      'abc', '{}', '{}', 't', 'm', 'l', 'b',
      '2024-02-29', '-01:02:03.5', '2024-05-01 10:00:00.123456', '2024-05-01 10:00:00',
      '{{"a": [1, 2]}}', 'raw', 'ab', 'v\0w', 'x,y', 2024, b'01000001');
    INSERT INTO type_samples (id) VALUES (2);
    INSERT INTO type_samples (id, c_ubigint, c_datetime, c_time) VALUES
      (3, 9223372036854775807, '1999-12-31 23:59:59', '838:59:59');
    SET sql_mode = '';
    INSERT INTO type_samples (id, c_date, c_datetime) VALUES (4, '0000-00-00', '0000-00-00 00:00:00');)",
                                         "caf\xC3\xA9", longText)));

  struct Case {
    std::string column;
    Cell want;
  };
  // Strings with NUL bytes are built with an explicit length, or they would end at the first NUL.
  // BINARY pads 'ab' with two zero bytes to its width of 4, and the bits 01000001 are 65, the
  // letter A.
  const Case cases[] = {
      {"c_tinyint", int64_t{-5}},
      {"c_bool", int64_t{1}},
      {"c_boolean", int64_t{0}},
      {"c_smallint", int64_t{-300}},
      {"c_mediumint", int64_t{8000000}},
      {"c_int", int64_t{-2147483648LL}},
      {"c_bigint", int64_t{-9000000000LL}},
      {"c_ubigint", Decimal{"18446744073709551615"}},
      {"c_float", 1.1},
      {"c_double", 2.5},
      {"c_real", -0.125},
      {"c_decimal", Decimal{"1234.5678"}},
      {"c_numeric", Decimal{"12.3"}},
      {"c_char", std::string("abc")},
      {"c_varchar", std::string("caf\xC3\xA9")},
      {"c_text", longText},
      {"c_enum", std::string("b")},
      {"c_date", std::string("2024-02-29T00:00:00Z")},
      {"c_time", std::string("-01:02:03.500000")},
      {"c_datetime", std::string("2024-05-01T10:00:00.123456Z")},
      {"c_timestamp", std::string("2024-05-01T10:00:00Z")},
      {"c_json", std::string(R"({"a": [1, 2]})")},
      {"c_blob", std::string("raw")},
      {"c_binary", std::string("ab\0\0", 4)},
      {"c_varbinary", std::string("v\0w", 3)},
      {"c_set", std::string("x,y")},
      {"c_year", int64_t{2024}},
      {"c_bit", std::string("A")},
  };
  // Built from cases in the same order, so index i names the same column in the plan, the row and
  // the expectations.
  std::vector<std::string> columns;
  for (const auto& c : cases) columns.push_back(c.column);

  auto rs = driver_->Execute(Context::Background(), samplesPlan(columns, 1));
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->Columns, columns);
  ASSERT_EQ(rs->Rows.size(), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rs->Rows[0][i], cases[i].want) << cases[i].column;

  auto nulls = driver_->Execute(Context::Background(), samplesPlan(columns, 2));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  ASSERT_EQ(nulls->Rows.size(), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(nulls->Rows[0][i], Cell()) << cases[i].column;

  // 9223372036854775807 is the largest unsigned value still returned as an integer rather than a
  // Decimal. 838:59:59 is the top of the TIME range and, having no microseconds, prints no
  // fraction.
  auto edges = driver_->Execute(Context::Background(), samplesPlan({"c_ubigint", "c_datetime", "c_time"}, 3));
  ASSERT_TRUE(edges.has_value()) << edges.error().message();
  EXPECT_EQ(edges->Rows,
            (std::vector<std::vector<Cell>>{
                {int64_t{9223372036854775807LL}, std::string("1999-12-31T23:59:59Z"), std::string("838:59:59")}}));

  auto zero = driver_->Execute(Context::Background(), samplesPlan({"c_date", "c_datetime"}, 4));
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(zero->Rows,
            (std::vector<std::vector<Cell>>{{std::string("0000-00-00"), std::string("0000-00-00 00:00:00")}}));
}

// 02:30 at +02:00 is 00:30 UTC, and both columns must show that instant whatever offset the input
// was written in.
TEST_F(MySQLFixture, TimestampsAreWrittenAndReadInUTC) {
  auto when = parseRFC3339("2024-03-10T02:30:00.25+02:00");
  ASSERT_TRUE(when.has_value());
  auto res = driver_->Mutate(
      Context::Background(),
      {.Table = "type_samples",
       .Op = "create",
       .Values = {{"id", query::Value(7)}, {"c_timestamp", query::Value(*when)}, {"c_datetime", query::Value(*when)}}});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto rs = driver_->Execute(Context::Background(), samplesPlan({"c_timestamp", "c_datetime"}, 7));
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  // TIMESTAMP(0) keeps whole seconds; DATETIME(6) keeps the fraction.
  EXPECT_EQ(
      rs->Rows,
      (std::vector<std::vector<Cell>>{{std::string("2024-03-10T00:30:00Z"), std::string("2024-03-10T00:30:00.25Z")}}));
  // Checks the stored instant itself: 1710030600 is 2024-03-10 00:30:00 UTC. UNIX_TIMESTAMP on a
  // TIMESTAMP column ignores the session time zone, so it would expose a write and a read that are
  // shifted by the same amount and cancel out.
  EXPECT_EQ(rows("SELECT UNIX_TIMESTAMP(c_timestamp) FROM type_samples WHERE id = 7"),
            (std::vector<std::vector<Cell>>{{int64_t{1710030600}}}));
}

}  // namespace
}  // namespace velmo::driver::mysql
