/*
 * Turns a MySQL connection string into a DSN struct, and replaces the database name inside such a
 * string. ParseDSN cuts the text at its last '/': the left side goes through parseServerPart to
 * parseTCPAddress, and the right side is split at the first '?' into a name and parameters for
 * parseParams and applyParam. These helpers fill one DSN that starts with its defaults, so a part
 * left out keeps its default. The first failure is returned in place of the partly filled struct.
 * WithDatabase cuts at the same slash and encodes the new name so that ParseDSN can decode it.
 */
#include "driver/mysql/dsn.h"

#include <charconv>

#include "base/strings.h"

namespace velmo::driver::mysql {
namespace {

constexpr std::string_view kDefaultSocket = "/tmp/mysql.sock";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; plusAsSpace turns '+' into a blank (query values).
Result<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so both
      // become -1 and the escape is refused.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid escape {}", quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Moves to the second digit, so the loop's ++i lands after the escape. Decoded output is not
      // scanned again: "%2541" becomes "%41".
      i += 2;
    } else if (s[i] == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Limits Charset and Collation to ASCII letters, digits and underscores; quotes, blanks,
// semicolons and the empty text are refused.
bool isWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<bool> parseBool(std::string_view v) {
  if (v == "true" || v == "1" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "FALSE" || v == "False") return false;
  return Fail("invalid boolean {}", quote(v));
}

Result<Duration> parseTimeout(std::string_view v) {
  auto d = parseDuration(v);
  if (!d) return std::unexpected(d.error());
  // parseDuration accepts a sign, so "-1s" is caught only here; zero passes.
  if (*d < Duration::zero()) return Fail("negative duration {}", quote(v));
  return *d;
}

Result<TLSMode> parseTLS(std::string_view v) {
  if (v == "skip-verify") return TLSMode::kSkipVerify;
  if (v == "preferred") return TLSMode::kPreferred;
  // The other spellings are the boolean ones, so "1" means kVerify and "0" means kOff. parseBool's
  // error is replaced by one that names the TLS mode.
  auto b = parseBool(v);
  if (!b) return Fail("unsupported TLS mode {}", quote(v));
  return *b ? TLSMode::kVerify : TLSMode::kOff;
}

// A key without a branch here falls through to success, and a key given twice keeps the later
// value.
Status applyParam(DSN& dsn, std::string_view key, const std::string& value) {
  if (key == "charset") {
    // "utf8mb4,utf8" stores "utf8mb4"; the rest of the list is not checked.
    std::string first = split(value, ',').front();
    if (!isWord(first)) return Fail("invalid character set {}", quote(value));
    dsn.Charset = first;
  } else if (key == "collation") {
    if (!isWord(value)) return Fail("invalid collation {}", quote(value));
    dsn.Collation = value;
  } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    auto d = parseTimeout(value);
    if (!d) return std::unexpected(d.error());
    (key == "timeout" ? dsn.Timeout : key == "readTimeout" ? dsn.ReadTimeout : dsn.WriteTimeout) = *d;
  } else if (key == "tls") {
    auto mode = parseTLS(value);
    if (!mode) return std::unexpected(mode.error());
    dsn.TLS = *mode;
  } else if (key == "clientFoundRows") {
    auto b = parseBool(value);
    if (!b) return std::unexpected(b.error());
    dsn.ClientFoundRows = *b;
  }
  return {};
}

Status parseParams(DSN& dsn, std::string_view params) {
  for (const auto& piece : split(params, '&')) {
    if (piece.empty()) continue;
    // Splits at the first '=', so "a=b=c" has the value "b=c".
    size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail("invalid DSN: parameter {} is not of the form name=value", quote(piece));
    std::string_view key = std::string_view(piece).substr(0, eq);
    // Decoding follows the splits on '&' and '=', so %26 and %3D stay part of the value. The name
    // is compared undecoded.
    auto value = percentDecode(std::string_view(piece).substr(eq + 1), true);
    if (!value) return std::unexpected(value.error().Wrap(fmt::format("invalid value for parameter {}", quote(key))));
    if (auto st = applyParam(dsn, key, *value); !st)
      return std::unexpected(st.error().Wrap(fmt::format("invalid value for parameter {}", quote(key))));
  }
  return {};
}

Result<unsigned> parsePort(std::string_view port, std::string_view addr) {
  unsigned v = 0;
  // from_chars stops at the first character it cannot use, so the end pointer must be compared to
  // refuse "33x". 70000 converts without error and falls to the range check.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
    return Fail("invalid DSN: invalid port {} in address {}", quote(port), quote(addr));
  return v;
}

// host, host:port, [v6]:port, [v6] or a bare IPv6 address.
Status parseTCPAddress(DSN& dsn, std::string_view addr) {
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail("invalid DSN: missing ']' in address {}", quote(addr));
    // For "[::1]:3310" close is 4, so host is the 3 characters "::1" and rest is ":3310".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid DSN: unexpected text after ']' in address {}", quote(addr));
      port = rest.substr(1);
      if (port.empty()) return Fail("invalid DSN: invalid port \"\" in address {}", quote(addr));
    }
  } else if (size_t colon = addr.find(':'); colon != std::string_view::npos && addr.rfind(':') == colon) {
    // Reached only with exactly one ':'. A bare "::1" has two, so it stays whole as the host and
    // the default port is kept.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) return Fail("invalid DSN: invalid port \"\" in address {}", quote(addr));
  }
  // A port alone, such as ":3310", gives "localhost" rather than the default 127.0.0.1.
  dsn.Host = host.empty() ? "localhost" : std::string(host);
  if (!port.empty()) {
    auto p = parsePort(port, addr);
    if (!p) return std::unexpected(p.error());
    dsn.Port = *p;
  }
  return {};
}

// [user[:password]@][net[(address)]]
Status parseServerPart(DSN& dsn, std::string_view left) {
  // The last '@' ends the credentials and the first ':' in them ends the user name, so a password
  // may hold both characters. Neither part is percent-decoded.
  size_t at = left.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view creds = left.substr(0, at);
    size_t colon = creds.find(':');
    dsn.User = std::string(creds.substr(0, colon));
    if (colon != std::string_view::npos) dsn.Password = std::string(creds.substr(colon + 1));
    left = left.substr(at + 1);
  }
  std::string_view net = left;
  std::string_view addr;
  bool hasAddr = false;
  if (size_t open = left.find('('); open != std::string_view::npos) {
    if (left.back() != ')') return Fail("invalid DSN: network address not terminated (missing closing parenthesis)");
    net = left.substr(0, open);
    // Drops both parentheses: in "tcp(h)" open is 3 and the size is 6, which leaves 1 character.
    addr = left.substr(open + 1, left.size() - open - 2);
    hasAddr = true;
  }
  if (net == "unix") {
    dsn.Unix = true;
    dsn.Socket = addr.empty() ? std::string(kDefaultSocket) : std::string(addr);
    return {};
  }
  if (net.empty() && hasAddr && !addr.empty())
    return Fail("invalid DSN: missing network type before address {}", quote(addr));
  if (!net.empty() && net != "tcp" && net != "tcp4" && net != "tcp6")
    return Fail("invalid DSN: unknown network type {}", quote(net));
  return parseTCPAddress(dsn, addr);
}

bool unreservedInPath(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '$';
}

}  // namespace

Result<DSN> ParseDSN(std::string_view text) {
  DSN dsn;
  if (text.empty()) return dsn;
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail("invalid DSN: missing the slash before the database name");
  // A '@' after the last slash means that slash belongs to the password and the database slash
  // is missing; reading on would quote part of the password in the error.
  std::string_view namePart = text.substr(slash + 1);
  if (namePart.substr(0, namePart.find('?')).find('@') != std::string_view::npos)
    return Fail("invalid DSN: missing the slash before the database name (a database name writes '@' as %40)");
  if (slash > 0) {
    if (auto st = parseServerPart(dsn, text.substr(0, slash)); !st) return std::unexpected(st.error());
  }
  std::string_view rest = text.substr(slash + 1);
  size_t q = rest.find('?');
  // A '+' in the name stays a plus, unlike in parameter values.
  auto name = percentDecode(rest.substr(0, q), false);
  if (!name)
    return std::unexpected(name.error().Wrap(fmt::format("invalid database name {}", quote(rest.substr(0, q)))));
  dsn.DBName = std::move(*name);
  if (q != std::string_view::npos) {
    if (auto st = parseParams(dsn, rest.substr(q + 1)); !st) return std::unexpected(st.error());
  }
  return dsn;
}

// Only the slash is checked here; the server part and the parameters are copied through as they
// stand, even if ParseDSN would refuse them.
Result<std::string> WithDatabase(std::string_view text, std::string_view dbname) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail("invalid DSN: missing the slash before the database name");
  std::string encoded;
  for (char c : dbname) {
    if (unreservedInPath(c)) {
      encoded.push_back(c);
    } else {
      // The cast keeps bytes above 127 from being formatted as negative numbers where char is
      // signed. A '%' in the name becomes %25, so decoding gives the name back.
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  std::string_view rest = text.substr(slash + 1);
  size_t q = rest.find('?');
  std::string params = q == std::string_view::npos ? "" : std::string(rest.substr(q));
  return fmt::format("{}/{}{}", text.substr(0, slash), encoded, params);
}

}  // namespace velmo::driver::mysql
