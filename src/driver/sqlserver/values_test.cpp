/*
 * Pins how SQL Server values turn into cell text: client date-times into RFC 3339, binary values
 * into UUID text or raw bytes, and a parsed instant back into the server's own form.
 */
#include "driver/sqlserver/values.h"

#include <gtest/gtest.h>

namespace velmo::driver::sqlserver {
namespace {

TEST(NormalizeDateTime, ClientTextToRFC3339) {
  struct Case {
    std::string in, want;
  };
  // Trailing fraction zeros go, so .1200000 becomes .12 and .000 loses its dot too. A missing
  // offset reads as Z.
  const Case cases[] = {
      {"2024-01-02 03:04:05.1234567", "2024-01-02T03:04:05.1234567Z"},
      {"2024-01-02 03:04:05.000", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05.1200000 +01:30", "2024-01-02T03:04:05.12+01:30"},
      {"2024-01-02 03:04:05.0000000 -05:00", "2024-01-02T03:04:05-05:00"},
      {"2024-01-02 03:04:05 +00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02", "2024-01-02T00:00:00Z"},
      {"13:14:15.5", "0001-01-01T13:14:15.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDateTime(c.in), c.want) << c.in;
}

TEST(NormalizeBytes, SixteenBytesAreUUIDTextInDeliveredOrder) {
  std::string b16 = "\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe";
  EXPECT_EQ(normalizeBytes(b16), Cell(std::string("01234567-89ab-cdef-1032-547698badcfe")));
  EXPECT_EQ(normalizeBytes("abc"), Cell(std::string("abc")));
  // The length must be exactly 16: with 17 bytes the value stays raw.
  std::string b17 = b16 + "x";
  EXPECT_EQ(normalizeBytes(b17), Cell(b17));
}

TEST(DateTimeOffsetText, UTCWithSevenDigits) {
  // The fraction is cut, not rounded: .123456789 gives .1234567, not .1234568.
  auto t = parseRFC3339("2024-05-01T10:00:00.123456789+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(dateTimeOffsetText(*t), "2024-05-01 08:00:00.1234567 +00:00");
}

}  // namespace
}  // namespace velmo::driver::sqlserver
