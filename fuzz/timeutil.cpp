// Durations and RFC 3339 times: parsing never fails other than with an error, and what parses
// formats to text that parses back to the same value.
#include "base/timeutil.h"

#include <chrono>

#include "fuzz_util.h"

using namespace velmo;

namespace {

void durations(std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return;
  std::string formatted = formatDuration(*d);
  auto again = parseDuration(formatted);
  fuzz::check(again.has_value(), "formatted duration parses", formatted);
  fuzz::check(*again == *d, "duration round trip", formatted);
}

void times(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return;
  // The text form has four year digits; a zone offset can push an instant just outside them.
  using namespace std::chrono;
  auto year = static_cast<int>(year_month_day(floor<days>(*t)).year());
  if (year < 0 || year > 9999) return;
  std::string formatted = formatRFC3339(*t);
  auto again = parseRFC3339(formatted);
  fuzz::check(again.has_value(), "formatted time parses", formatted);
  fuzz::check(*again == *t, "time round trip", formatted);
  for (int digits = 0; digits <= 9; ++digits) {
    std::string fixed = formatRFC3339Fixed(*t, digits);
    auto truncated = parseRFC3339(fixed);
    fuzz::check(truncated.has_value() && *truncated <= *t && *t - *truncated < seconds(1),
                "fixed-precision time parses to the instant truncated", fixed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  durations(text);
  times(text);
  return 0;
}
