#include "base/timeutil.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace velmo {
namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error durationError(std::string_view what, std::string_view orig) {
  return Error(fmt::format("time: {} {}", what, quote(orig)));
}

// Writes v/10^prec with trailing zeros of the fraction removed.
std::string fractionText(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + digits;
  return out;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(durationError("invalid duration", orig));
  // Accumulate in unsigned 64 bits, as nanoseconds, refusing overflow.
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool digitsBefore = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10)
        return std::unexpected(durationError("invalid duration", orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digitsBefore = true;
    }
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digitsAfter = true;
        if (frac > std::numeric_limits<uint64_t>::max() / 100) continue;  // drop excess digits
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      s.remove_prefix(i);
    }
    if (!digitsBefore && !digitsAfter) return std::unexpected(durationError("invalid duration", orig));
    i = 0;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    std::string_view unitName = s.substr(0, i);
    if (unitName.empty()) return std::unexpected(durationError("missing unit in duration", orig));
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.name == unitName) unit = &u;
    if (unit == nullptr) {
      return std::unexpected(Error(fmt::format("time: unknown unit {} in duration {}", quote(unitName), quote(orig))));
    }
    s.remove_prefix(i);
    auto per = static_cast<uint64_t>(unit->nanos);
    if (whole > std::numeric_limits<uint64_t>::max() / per)
      return std::unexpected(durationError("invalid duration", orig));
    // Every sum is compared with the headroom left before it is made, so nothing wraps: total
    // stays within the int64 range (one more below zero), while whole * per alone may be near
    // the uint64 maximum.
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
    uint64_t v = whole * per;
    uint64_t fracNanos = 0;
    if (frac > 0) fracNanos = static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
    if (v > limit || fracNanos > limit - v || v + fracNanos > limit - total)
      return std::unexpected(durationError("invalid duration", orig));
    total += v + fracNanos;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));  // two's complement: -2^63 included
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fractionText(u, 3) + "\xC2\xB5s";
    } else {
      out = fractionText(u, 6) + "ms";
    }
  } else {
    uint64_t secsPart = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = fractionText(secsPart, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Writes the digits of v, zero-padded to width, ending at end.
void putDigits(char* end, int64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Appends the time in UTC without temporaries: encoders write thousands of them per result.
void appendBase(std::string& out, Time t, int fractionDigits, bool trim) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto tod = (t - days).count();  // nanoseconds into the day
  int64_t secs = tod / 1'000'000'000, ns = tod % 1'000'000'000;
  int year = static_cast<int>(ymd.year());
  char buf[40];
  char* p = buf;
  if (year < 0 || year > 9999) {
    auto r = fmt::format_to_n(p, 8, "{:04d}", year);
    p = r.out;
  } else {
    putDigits(p + 4, year, 4);
    p += 4;
  }
  *p++ = '-';
  putDigits(p + 2, static_cast<unsigned>(ymd.month()), 2);
  p += 2;
  *p++ = '-';
  putDigits(p + 2, static_cast<unsigned>(ymd.day()), 2);
  p += 2;
  *p++ = 'T';
  putDigits(p + 2, secs / 3600, 2);
  p += 2;
  *p++ = ':';
  putDigits(p + 2, secs / 60 % 60, 2);
  p += 2;
  *p++ = ':';
  putDigits(p + 2, secs % 60, 2);
  p += 2;
  if (fractionDigits > 0) {
    char frac[9];
    putDigits(frac + 9, ns, 9);
    int n = std::min(fractionDigits, 9);
    if (trim) {
      while (n > 0 && frac[n - 1] == '0') --n;
    }
    if (n > 0) {
      *p++ = '.';
      std::memcpy(p, frac, static_cast<size_t>(n));
      p += n;
    }
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::string formatBase(Time t, int fractionDigits, bool trim) {
  std::string out;
  appendBase(out, t, fractionDigits, trim);
  return out;
}

}  // namespace

std::string formatRFC3339(Time t) { return formatBase(t, 9, true); }

void appendRFC3339(std::string& out, Time t) { appendBase(out, t, 9, true); }

std::string formatRFC3339Fixed(Time t, int fractionDigits) { return formatBase(t, fractionDigits, false); }

namespace {
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;
}  // namespace

Result<Time> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("parsing time {}: {}", quote(s), why)));
  };
  size_t pos = 0;
  auto num = [&](size_t width, int& out) -> bool {
    if (pos + width > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += width;
    return true;
  };
  auto lit = [&](char c) -> bool {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day))
    return fail("expected a date as YYYY-MM-DD");
  if (!lit('T')) return fail("expected \"T\" after the date");
  if (!num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second))
    return fail("expected a time as hh:mm:ss");
  int64_t nanos = 0;
  if (lit('.')) {
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("expected digits after the decimal point");
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (lit('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return fail("expected a zone offset as +hh:mm");
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return fail("expected a zone (\"Z\" or +hh:mm)");
  }
  if (pos != s.size()) return fail("unexpected text after the zone");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail("day or month out of range");
  // Time counts nanoseconds in 64 bits, which reach from 1677-09-21 to 2262-04-11; whole years
  // inside that span keep every offset and fraction representable.
  if (year < kMinYear || year > kMaxYear) return fail(fmt::format("year out of range ({} to {})", kMinYear, kMaxYear));
  if (hour > 23 || minute > 59 || second > 59) return fail("hour, minute or second out of range");
  Time t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - minutes(offsetMinutes);
  return t;
}

}  // namespace velmo
