#include "driver/sqlserver/values.h"

#include <fmt/format.h>

namespace velmo::driver::sqlserver {
namespace {

bool isDate(std::string_view s) { return s.size() >= 10 && s[4] == '-' && s[7] == '-'; }

// "03:04:05.1230000" → "03:04:05.123"; "03:04:05.000" → "03:04:05".
std::string trimFraction(std::string_view time) {
  size_t dot = time.find('.');
  if (dot == std::string_view::npos) return std::string(time);
  size_t end = time.find_last_not_of('0');
  if (end == dot) return std::string(time.substr(0, dot));
  std::string out(time.substr(0, end + 1));
  if (out.size() - dot - 1 > 9) out.resize(dot + 10);
  return out;
}

std::string zoneText(std::string_view zone) {
  if (zone.empty() || zone == "+00:00" || zone == "-00:00" || zone == "Z") return "Z";
  return std::string(zone);
}

}  // namespace

std::string normalizeDateTime(std::string_view text) {
  std::string_view date, time, zone;
  std::string_view rest = text;
  if (isDate(rest)) {
    date = rest.substr(0, 10);
    rest = rest.substr(10);
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == 'T')) rest.remove_prefix(1);
  }
  size_t z = rest.find_first_of(" +-Z", 1);
  time = rest.substr(0, z);
  if (z != std::string_view::npos) {
    zone = rest.substr(z);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  }
  std::string out = date.empty() ? "0001-01-01" : std::string(date);
  out += "T";
  out += time.empty() ? "00:00:00" : trimFraction(time);
  return out + zoneText(zone);
}

Cell normalizeBytes(std::string b) {
  if (b.size() != 16) return b;
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string dateTimeOffsetText(Time t) {
  std::string rfc = formatRFC3339Fixed(t, 7);  // 2024-01-02T03:04:05.1234567Z
  rfc[10] = ' ';
  rfc.pop_back();
  return rfc + " +00:00";
}

}  // namespace velmo::driver::sqlserver
