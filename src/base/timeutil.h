// Time points, durations and their text forms.
//
// Durations use the unit-suffixed notation of the configuration files and logs: "5s", "1m30s",
// "1h0m0s", "1.5s", "500ms", "0s". Stored timestamps are RFC 3339 in UTC with up to nine
// fraction digits, trailing zeros dropped, and the zone "Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses "300ms", "-1.5h", "2h45m", "0". Units: ns, us (µs, μs), ms, s, m, h. A bare number
// other than 0 is an error ("missing unit in duration ...").
Result<Duration> parseDuration(std::string_view s);

// Formats like "72h3m0.5s", "1m30s", "1h0m0s", "1.5s", "500ms", "2µs", "0s".
std::string formatDuration(Duration d);

// RFC 3339 in UTC with trailing fraction zeros dropped: 2024-05-01T10:00:00.5Z.
std::string formatRFC3339(Time t);
// The same, appended to out.
void appendRFC3339(std::string& out, Time t);

// RFC 3339 with a fixed number of fraction digits (0 for none) in UTC.
std::string formatRFC3339Fixed(Time t, int fractionDigits);

// Parses RFC 3339: date, "T", time with an optional fraction, zone "Z" or +hh:mm / -hh:mm. Years
// run from 1678 to 2261, the span that Time holds.
// The result is the instant in UTC. Errors describe what did not parse.
Result<Time> parseRFC3339(std::string_view s);

// The current wall-clock time.
inline Time now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

}  // namespace velmo
