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

Result<int> parseMaxConns(const std::string& v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > kMaxConnsLimit)
    return Fail("invalid {} {}: must be a whole number from 1 to {}", kMaxConnsKey, quote(v), kMaxConnsLimit);
  return n;
}

// Lets libpq check the remaining settings so that a bad DSN fails before any connection.
Status checkConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> optsOwner(opts, PQconninfoFree);
  std::unique_ptr<char, decltype(&PQfreemem)> errOwner(err, PQfreemem);
  if (opts != nullptr) return {};
  if (err == nullptr) return Fail("cannot parse connection string: out of memory");
  std::string msg(trimSpace(err));
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  return Fail("cannot parse connection string: {}", msg);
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
