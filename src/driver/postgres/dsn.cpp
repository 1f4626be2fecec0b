#include "driver/postgres/dsn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace velmo::driver::postgres {
namespace {

constexpr std::string_view kMaxConnsKey = "pool_max_conns";
constexpr int kMaxConnsLimit = 10000;

bool isURL(std::string_view dsn) { return startsWith(dsn, "postgresql://") || startsWith(dsn, "postgres://"); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Extracted {
  std::string rest;                  // the DSN without pool_max_conns
  std::optional<std::string> value;  // the last pool_max_conns value, decoded
};

// URL form: the parameter lives in the query string (?a=b&c=d).
Extracted extractFromURL(std::string_view dsn) {
  size_t q = dsn.find('?');
  if (q == std::string_view::npos) return {std::string(dsn), std::nullopt};
  Extracted ex{std::string(dsn.substr(0, q)), std::nullopt};
  std::string kept;
  for (const auto& param : split(dsn.substr(q + 1), '&')) {
    size_t eq = param.find('=');
    std::string key = percentDecode(param.substr(0, eq));
    if (key == kMaxConnsKey) {
      ex.value = eq == std::string::npos ? "" : percentDecode(param.substr(eq + 1));
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += param;
  }
  if (!kept.empty()) ex.rest += "?" + kept;
  return ex;
}

// Reads one value of the key=value form starting at pos: 'quoted' or bare, with backslash
// escapes. Returns the decoded value and moves pos past it; nothing on an unterminated quote.
std::optional<std::string> readValue(std::string_view s, size_t& pos) {
  std::string out;
  bool quoted = pos < s.size() && s[pos] == '\'';
  if (quoted) ++pos;
  while (pos < s.size()) {
    char c = s[pos];
    if (quoted && c == '\'') {
      ++pos;
      return out;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) return out;
    if (c == '\\' && pos + 1 < s.size()) c = s[++pos];
    out += c;
    ++pos;
  }
  if (quoted) return std::nullopt;
  return out;
}

// key=value form. On a syntax error the text is returned unchanged so that libpq reports it.
Extracted extractFromKeywords(std::string_view dsn) {
  Extracted ex;
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[pos]))) ++pos;
  };
  while (true) {
    skipSpace();
    if (pos >= dsn.size()) break;
    size_t keyStart = pos;
    while (pos < dsn.size() && dsn[pos] != '=' && !std::isspace(static_cast<unsigned char>(dsn[pos]))) ++pos;
    std::string_view key = dsn.substr(keyStart, pos - keyStart);
    skipSpace();
    if (pos >= dsn.size() || dsn[pos] != '=') return {std::string(dsn), std::nullopt};
    ++pos;
    skipSpace();
    size_t valueStart = pos;
    auto value = readValue(dsn, pos);
    if (!value) return {std::string(dsn), std::nullopt};
    if (key == kMaxConnsKey) {
      ex.value = *value;
      continue;
    }
    if (!ex.rest.empty()) ex.rest += ' ';
    ex.rest += fmt::format("{}={}", key, dsn.substr(valueStart, pos - valueStart));
  }
  return ex;
}

constexpr std::string_view kRedacted = "xxxxx";

// The URL with the password of its user information and every password query parameter
// replaced by kRedacted. libpq ends the user information at the first '@' before any '/'.
std::string redactURL(std::string_view dsn) {
  std::string out(dsn);
  size_t start = out.find("://") + 3;
  size_t end = out.find_first_of("@/", start);
  if (end != std::string::npos && out[end] == '@') {
    size_t colon = out.find(':', start);
    if (colon < end) out.replace(colon + 1, end - colon - 1, kRedacted);
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  std::string query;
  for (const auto& param : split(std::string_view(out).substr(q + 1), '&')) {
    if (!query.empty()) query += '&';
    size_t eq = param.find('=');
    bool secret = percentDecode(param.substr(0, eq)) == "password";
    query += secret && eq != std::string::npos ? param.substr(0, eq + 1) + std::string(kRedacted) : param;
  }
  return out.substr(0, q + 1) + query;
}

// The key=value text with every password value replaced by kRedacted; from a syntax error on,
// the rest is kept as written.
std::string redactKeywords(std::string_view dsn) {
  std::string out;
  size_t copied = 0, pos = 0;
  auto skipSpace = [&] {
    while (pos < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[pos]))) ++pos;
  };
  while (true) {
    skipSpace();
    if (pos >= dsn.size()) break;
    size_t keyStart = pos;
    while (pos < dsn.size() && dsn[pos] != '=' && !std::isspace(static_cast<unsigned char>(dsn[pos]))) ++pos;
    std::string_view key = dsn.substr(keyStart, pos - keyStart);
    skipSpace();
    if (pos >= dsn.size() || dsn[pos] != '=') break;
    ++pos;
    skipSpace();
    size_t valueStart = pos;
    if (!readValue(dsn, pos)) break;
    if (key == "password") {
      out += dsn.substr(copied, valueStart - copied);
      out += kRedacted;
      copied = pos;
    }
  }
  return out + std::string(dsn.substr(copied));
}

Result<int> parseMaxConns(const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > kMaxConnsLimit)
    return Fail("invalid {} {}: must be a whole number from 1 to {}", kMaxConnsKey, quote(v), kMaxConnsLimit);
  return n;
}

// libpq's complaint about a connection string, or nothing when it parses.
std::optional<std::string> libpqParseError(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> optsOwner(opts, PQconninfoFree);
  std::unique_ptr<char, decltype(&PQfreemem)> errOwner(err, PQfreemem);
  if (opts != nullptr) return std::nullopt;
  if (err == nullptr) return "out of memory";
  std::string msg(trimSpace(err));
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  return msg;
}

// Lets libpq check the remaining settings so that a bad DSN fails before any connection.
// libpq's messages quote the text they stumble on, often the whole URI, so the message comes
// from a copy with the passwords replaced; when only the original fails, the password is the
// part that does not parse.
Status checkConnInfo(const std::string& conninfo) {
  auto err = libpqParseError(conninfo);
  if (!err) return {};
  std::string redacted = isURL(conninfo) ? redactURL(conninfo) : redactKeywords(conninfo);
  if (redacted != conninfo) {
    err = libpqParseError(redacted);
    if (!err) return Fail("cannot parse connection string: the password is malformed (check its escaping or quoting)");
  }
  return Fail("cannot parse connection string: {}", *err);
}

}  // namespace

int defaultMaxConns() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, 2 * cores);
}

Result<PoolConfig> parsePoolConfig(std::string_view dsn, int defaultMax) {
  Extracted ex = isURL(dsn) ? extractFromURL(dsn) : extractFromKeywords(dsn);
  PoolConfig cfg{std::move(ex.rest), defaultMax};
  if (ex.value) {
    auto n = parseMaxConns(*ex.value);
    if (!n) return Fail(n.error());
    cfg.MaxConns = *n;
  }
  if (auto st = checkConnInfo(cfg.ConnInfo); !st) return Fail(st.error());
  return cfg;
}

}  // namespace velmo::driver::postgres
