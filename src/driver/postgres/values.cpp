/*
 * Converts between PostgreSQL's text format and the driver's own values, in both directions. For
 * results, normalizeValue picks a parser by type identifier, and date and timestamp text goes
 * through parsePgTime, which reads the parts into a Stamp, turns them into seconds since the epoch
 * and falls back to text when Time cannot hold them. For parameters, paramText turns a bound value
 * into text, and for lists it and arrayLiteral call each other, one level of nesting per round.
 * Failures come back as Result errors that quote the text or name the reason, and no state is kept
 * between calls.
 */
#include "driver/postgres/values.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "base/strings.h"
#include "base/timeutil.h"

namespace velmo::driver::postgres {
namespace {

// Seconds either side of the epoch that a nanosecond Time can hold.
constexpr int64_t kTimeRangeSeconds = 9'223'372'035;

// A small reader over the server's date/time text.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool eof() const { return pos >= s.size(); }
  // Moves past c only on a match, so a failed test leaves pos where it was and the caller can try
  // another character.
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Reads between minW and maxW digits.
  bool digits(size_t minW, size_t maxW, int64_t& out, size_t* width = nullptr) {
    // On failure out keeps its old value, but pos may already have moved, so callers give up
    // instead of trying again. The widest call in use asks for 9 digits, which cannot overflow v.
    size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && pos - start < maxW && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    if (pos - start < minW) return false;
    if (width) *width = pos - start;
    out = v;
    return true;
  }
};

struct Stamp {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offsetSeconds = 0;  // east of UTC
};

// Hours, minutes and seconds are required; the fraction and the offset are optional. Success does
// not mean that all the text was used, so parsePgTime tests eof afterwards.
bool readClock(Reader& r, Stamp& st) {
  if (!r.digits(2, 2, st.hour) || !r.lit(':') || !r.digits(2, 2, st.minute) || !r.lit(':') ||
      !r.digits(2, 2, st.second))
    return false;
  if (r.lit('.')) {
    size_t width = 0;
    if (!r.digits(1, 9, st.nanos, &width)) return false;
    // Scales the fraction to nanoseconds: ".5" reads as 5 with width 1 and is multiplied by ten
    // eight times, giving 500000000.
    for (size_t i = width; i < 9; ++i) st.nanos *= 10;
  }
  // Without an offset, offsetSeconds stays 0 and the clock is taken as UTC.
  if (r.eof()) return true;
  int sign = r.lit('+') ? 1 : (r.lit('-') ? -1 : 0);
  if (sign == 0) return false;
  int64_t oh = 0, om = 0, os = 0;
  if (!r.digits(2, 2, oh)) return false;
  if (r.lit(':') && !r.digits(2, 2, om)) return false;
  if (r.lit(':') && !r.digits(2, 2, os)) return false;
  // The sign covers the whole sum: "+00:19:32" gives 1172 and "-03:30" gives -12600.
  st.offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  return true;
}

std::string fractionText(int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005". The
  // zero check above guarantees a non-zero digit that stops the trimming loop.
  std::string f = fmt::format("{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return "." + f;
}

// RFC 3339 text of an instant that Time cannot hold; nothing when the year has no four-digit form.
std::optional<std::string> formatWide(int64_t secs, int64_t nanos) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so that rem stays within 0 to 86399 before 1970 too. For secs =
  // -1 the day is -1 and rem is 86399, which is 23:59:59 on 1969-12-31.
  int64_t dayCount = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - dayCount * 86400;
  year_month_day ymd{sys_days{days{dayCount}}};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), rem / 3600, rem / 60 % 60, rem % 60, fractionText(nanos));
}

Result<Cell> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so "12x" is caught only by
  // comparing end. Numbers too large for int64_t arrive as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("cannot read {} as an integer", quote(text));
  return Cell(v);
}

// NaN and the infinities as JSON-safe text; nothing for an ordinary number.
std::optional<std::string> specialNumber(std::string_view text) {
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return std::string(text);
  return std::nullopt;
}

Result<Cell> parseFloat(std::string_view text) {
  // Must come before from_chars, which accepts these spellings itself and would yield a double
  // that JSON cannot carry.
  if (auto special = specialNumber(text)) return Cell(*special);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return Fail("cannot read {} as a float", quote(text));
  return Cell(v);
}

Result<Cell> parseBytea(std::string_view text) {
  // PQunescapeBytea needs NUL-terminated input, which a string_view does not promise, hence the
  // copy.
  std::string s(text);
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s.c_str()), &len);
  // libpq allocates the result, so it has to be released with PQfreemem. The length is passed on
  // explicitly below because the bytes may contain zeros.
  std::unique_ptr<unsigned char, decltype(&PQfreemem)> owner(raw, PQfreemem);
  if (raw == nullptr) return Fail("cannot decode bytea value");
  return Cell(Bytes{std::string(reinterpret_cast<const char*>(raw), len)});
}

std::string arrayElement(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Within the quotes only these two characters need a backslash; commas, braces and the word
    // NULL are plain data there.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::string> arrayLiteral(const query::ValueList& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    auto text = paramText(items[i]);
    if (!text) return Fail(text.error());
    // A null element is written as bare NULL, while the string "NULL" goes through arrayElement
    // and keeps its quotes, so the server can tell them apart.
    if (!*text) {
      out += "NULL";
    } else if (std::holds_alternative<query::ValueList>(items[i].v)) {
      out += **text;  // a nested array literal stays unquoted
    } else {
      out += arrayElement(**text);
    }
  }
  return out + "}";
}

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

}  // namespace

Result<Cell> parsePgTime(std::string_view text) {
  // These forms have no place in Time and would fail the reader below, so they leave early with
  // the server's text unchanged.
  if (text == "infinity" || text == "-infinity" || endsWith(text, " BC")) return Cell(std::string(text));
  Reader r{text};
  Stamp st;
  bool ok = r.digits(4, 9, st.year) && r.lit('-') && r.digits(2, 2, st.month) && r.lit('-') && r.digits(2, 2, st.day);
  if (ok && !r.eof()) ok = r.lit(' ') && readClock(r, st);
  using namespace std::chrono;
  year_month_day ymd{year{static_cast<int>(st.year)}, month{static_cast<unsigned>(st.month)},
                     day{static_cast<unsigned>(st.day)}};
  // Hour 24 and second 60 are let through, and the sum below carries them over: 24:00:00 becomes
  // midnight of the next day. ymd.ok() rejects days such as 2024-02-30.
  if (!ok || !r.eof() || !ymd.ok() || st.hour > 24 || st.minute > 59 || st.second > 60)
    return Fail("cannot read {} as a date or time", quote(text));
  int64_t secs =
      sys_days(ymd).time_since_epoch().count() * 86400 + st.hour * 3600 + st.minute * 60 + st.second - st.offsetSeconds;
  // The limit lies a full second inside the int64_t nanosecond range of about 9223372036.85
  // seconds, so adding up to 999999999 nanoseconds cannot overflow.
  if (secs >= -kTimeRangeSeconds && secs <= kTimeRangeSeconds) return Cell(Time(seconds(secs)) + nanoseconds(st.nanos));
  if (auto wide = formatWide(secs, st.nanos)) return Cell(*wide);
  return Cell(std::string(text));
}

Result<Cell> normalizeValue(uint32_t typeOid, std::string_view text) {
  switch (typeOid) {
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8:
      return parseInt(text);
    case oid::kFloat4:
    case oid::kFloat8:
      return parseFloat(text);
    case oid::kNumeric:
      if (auto special = specialNumber(text)) return Cell(*special);
      // Keeps the digits as text, so "12.50" does not lose its last zero or any precision to a
      // double.
      return Cell(Decimal{std::string(text)});
    case oid::kBool:
      if (text == "t") return Cell(true);
      if (text == "f") return Cell(false);
      return Fail("cannot read {} as a boolean", quote(text));
    case oid::kDate:
    case oid::kTimestamp:
    case oid::kTimestampTz:
      return parsePgTime(text);
    case oid::kJson:
    case oid::kJsonb:
      return Cell(JsonText{std::string(text)});
    case oid::kBytea:
      return parseBytea(text);
    case oid::kUUID:
      return Cell(toLower(text));
    default:
      return Cell(std::string(text));
  }
}

Result<std::optional<std::string>> paramText(const query::Value& v) {
  using R = std::optional<std::string>;
  return std::visit(
      [](const auto& x) -> Result<R> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return R();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return R(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return R(floatText(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return R(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Time>) {
          return R(formatRFC3339(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (x.find('\0') != std::string::npos)
            return Fail("text value holds a NUL byte, which PostgreSQL cannot store");
          return R(x);
        } else {
          // Lists end up here. arrayLiteral calls paramText for each element, so a NUL byte at any
          // depth fails the whole parameter.
          auto lit = arrayLiteral(x);
          if (!lit) return Fail(lit.error());
          return R(*lit);
        }
      },
      v.v);
}

}  // namespace velmo::driver::postgres
