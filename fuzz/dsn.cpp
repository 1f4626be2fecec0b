// Connection strings of the three engines. Beyond never failing other than with an error:
//   - a DSN that parses does not leak into other attributes of the SQL Server ODBC string (each
//     value reads back exactly, braced where needed, and no NUL byte cuts the string short);
//   - a MySQL DSN with its database replaced parses to the same settings and the new name;
//   - errors never repeat the password.
#include "driver/mysql/dsn.h"

#include <map>
#include <optional>
#include <set>

#include "driver/postgres/dsn.h"
#include "driver/sqlserver/dsn.h"
#include "fuzz_util.h"

using namespace velmo;
using namespace velmo::driver;

namespace {

constexpr std::string_view kSecret = "Pw9SeKr3t";

// Reads an ODBC connection string (KEY=value; with {braced}} values}) into its attributes;
// nothing when it is malformed.
std::optional<std::map<std::string, std::string>> readODBC(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(s.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '{') {
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '}') {
          if (i + 1 < s.size() && s[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += s[i++];
      }
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      size_t end = s.find(';', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(s.substr(i, end - i));
      i = end;
    }
    if (i < s.size()) ++i;  // the ';'
    if (out.contains(key)) return std::nullopt;
    out[key] = value;
  }
  return out;
}

void sqlServer(std::string_view text) {
  auto dsn = sqlserver::ParseDSN(text);
  if (!dsn) return;
  std::string odbc = sqlserver::ODBCConnectionString(*dsn);
  fuzz::check(odbc.find('\0') == std::string::npos, "no NUL byte in the ODBC connection string", odbc);
  auto attrs = readODBC(odbc);
  fuzz::check(attrs.has_value(), "ODBC connection string reads back", odbc);
  std::map<std::string, std::string> want = {
      {"SERVER", dsn->Instance.empty() ? dsn->Host : dsn->Host + "\\" + dsn->Instance},
      {"DATABASE", dsn->Database},
      {"UID", dsn->User},
      {"PWD", dsn->Password},
      {"APP", dsn->AppName}};
  for (const auto& [key, value] : want) {
    auto it = attrs->find(key);
    if (value.empty() && key != "SERVER") {
      fuzz::check(it == attrs->end(), "empty attribute left out", key);
    } else {
      fuzz::check(it != attrs->end() && it->second == value, "ODBC attribute reads back", key);
    }
  }
  static const std::set<std::string> known = {"DRIVER", "SERVER", "PORT", "TDS_Version", "ClientCharset", "DATABASE",
                                              "UID",    "PWD",    "APP",  "Timeout",     "PacketSize",    "Encryption"};
  for (const auto& [key, value] : *attrs) fuzz::check(known.contains(key), "no attribute injected", key);
}

void mySQL(std::string_view text) {
  auto dsn = mysql::ParseDSN(text);
  if (!dsn || text.empty()) return;  // the empty DSN means every default and has no name to replace
  for (std::string_view db : {"scratch_1", "a b/c?d&e=%f", ""}) {
    auto replaced = mysql::WithDatabase(text, db);
    fuzz::check(replaced.has_value(), "database of a valid DSN can be replaced");
    auto again = mysql::ParseDSN(*replaced);
    fuzz::check(again.has_value(), "DSN with a new database parses", *replaced);
    fuzz::check(again->DBName == db, "new database name reads back", *replaced);
    mysql::DSN a = *dsn, b = *again;
    a.DBName = b.DBName = "";
    fuzz::check(a.User == b.User && a.Password == b.Password && a.Unix == b.Unix && a.Host == b.Host &&
                    a.Port == b.Port && a.Socket == b.Socket && a.Charset == b.Charset && a.Collation == b.Collation &&
                    a.Timeout == b.Timeout && a.ReadTimeout == b.ReadTimeout && a.WriteTimeout == b.WriteTimeout &&
                    a.TLS == b.TLS && a.ClientFoundRows == b.ClientFoundRows,
                "replacing the database keeps every other setting", *replaced);
  }
}

void postgresPool(std::string_view text) {
  auto cfg = postgres::parsePoolConfig(text, 7);
  if (!cfg) return;
  fuzz::check(cfg->MaxConns >= 1 && cfg->MaxConns <= 10000, "pool size in range");
}

// Errors of a DSN whose password is known must not contain it.
template <typename Parse>
void secretKept(std::string prefix, std::string_view rest, Parse parse) {
  if (rest.find(kSecret) != std::string_view::npos) return;  // the secret written elsewhere too
  std::string text = prefix + std::string(rest);
  auto r = parse(text);
  if (!r)
    fuzz::check(r.error().message().find(kSecret) == std::string::npos, "error hides the password",
                r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  sqlServer(text);
  mySQL(text);
  postgresPool(text);
  std::string secret(kSecret);
  secretKept("sqlserver://sa:" + secret + "@", text, [](std::string_view t) { return sqlserver::ParseDSN(t); });
  secretKept("velmo:" + secret + "@", text, [](std::string_view t) { return mysql::ParseDSN(t); });
  secretKept("postgres://velmo:" + secret + "@", text,
             [](std::string_view t) { return postgres::parsePoolConfig(t, 7); });
  secretKept("password=" + secret + " ", text, [](std::string_view t) { return postgres::parsePoolConfig(t, 7); });
  return 0;
}
