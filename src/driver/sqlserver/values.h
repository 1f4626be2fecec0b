// Conversions of values between the program and the server's text forms.
#pragma once

#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "driver/driver.h"

namespace velmo::driver::sqlserver {

// A date, time, date-time or date-time with offset as the client prints it
// ("2024-01-02 03:04:05.1234567 +01:00") in RFC 3339 with up to nine fraction digits, trailing
// zeros dropped, in the value's own zone ("Z" for values without one or with offset zero).
// A date alone is midnight; a time alone falls on 0001-01-01.
std::string normalizeDateTime(std::string_view text);

// A byte string: 16 bytes become UUID-shaped lower-case hexadecimal in delivered order
// (grouped 4-2-2-2-6), anything else text holding the same bytes.
Cell normalizeBytes(std::string bytes);

// An instant as date-time-with-offset text in UTC for binding: "2024-01-02 03:04:05.1234567 +00:00".
std::string dateTimeOffsetText(Time t);

}  // namespace velmo::driver::sqlserver
