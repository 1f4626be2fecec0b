#include "driver/sqlserver/dsn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"

namespace velmo::driver::sqlserver {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes s; what names the part in errors (never its text, which may be secret).
Result<std::string> unescape(std::string_view s, std::string_view what, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (i + 2 >= s.size() || hi < 0 || lo < 0) return Fail("invalid percent escape in {}", what);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  // The ODBC driver manager reads the connection string as C text: a NUL byte would end it there
  // and silently drop the attributes after it (Encryption among them).
  if (out.find('\0') != std::string::npos) return Fail("NUL byte in {}", what);
  return out;
}

Result<int> parseInt(std::string_view key, std::string_view v, int max) {
  int n = 0;
  if (v.empty()) return Fail("parameter {} must be a whole number, got {}", quote(key), quote(v));
  for (char c : v) {
    if (c < '0' || c > '9' || n > (max - (c - '0')) / 10)
      return Fail("parameter {} must be a whole number up to {}, got {}", quote(key), max, quote(v));
    n = n * 10 + (c - '0');
  }
  return n;
}

Status setParam(DSN& dsn, const std::string& key, const std::string& value) {
  std::string k = toLower(key);
  if (k == "database") {
    dsn.Database = value;
  } else if (k == "connection timeout" || k == "dial timeout") {
    auto n = parseInt(key, value, 86400);
    if (!n) return std::unexpected(n.error());
    dsn.ConnectTimeoutSec = *n;
  } else if (k == "app name") {
    dsn.AppName = value;
  } else if (k == "encrypt") {
    std::string v = toLower(value);
    if (v != "disable" && v != "false" && v != "true" && v != "strict" && v != "mandatory" && v != "optional")
      return Fail("parameter \"encrypt\" must be disable, false, true, strict, mandatory or optional, got {}",
                  quote(value));
    dsn.Encrypt = v;
  } else if (k == "trustservercertificate") {
    std::string v = toLower(value);
    if (v != "true" && v != "false") return Fail("parameter {} must be true or false", quote(key));
    dsn.TrustServerCert = v == "true";
  } else if (k == "packet size") {
    auto n = parseInt(key, value, 32767);
    if (!n) return std::unexpected(n.error());
    dsn.PacketSize = *n;
  }
  return {};
}

Status parseQuery(std::string_view q, DSN& dsn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), "a parameter name", true);
    if (!key) return std::unexpected(key.error());
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                          fmt::format("parameter {}", quote(*key)), true);
    if (!value) return std::unexpected(value.error());
    if (auto st = setParam(dsn, *key, *value); !st) return st;
  }
  return {};
}

Status parseUserInfo(std::string_view info, DSN& dsn) {
  size_t colon = info.find(':');
  auto user = unescape(info.substr(0, colon), "the user name", false);
  if (!user) return std::unexpected(user.error());
  dsn.User = *user;
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), "the password", false);
    if (!pass) return std::unexpected(pass.error());
    dsn.Password = *pass;
  }
  return {};
}

Status parseHostPort(std::string_view hp, DSN& dsn) {
  auto decoded = unescape(hp, "the host", false);
  if (!decoded) return std::unexpected(decoded.error());
  std::string h = *decoded;
  if (size_t bs = h.find('\\'); bs != std::string::npos) {
    dsn.Instance = h.substr(bs + 1);
    h.resize(bs);
  }
  std::string_view host = h;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {  // [ipv6] or [ipv6]:port
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing \"]\" in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Fail("unexpected text after \"]\" in host");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (port.data() != nullptr) {
    auto n = parseInt("port", port, 65535);
    if (!n || *n == 0) return Fail("invalid port {}", quote(port));
    dsn.Port = static_cast<unsigned>(*n);
  }
  if (host.empty()) return Fail("missing host");
  dsn.Host = std::string(host);
  return {};
}

// ODBC attribute value, braced when it holds characters that would end or confuse it.
std::string odbcValue(std::string_view v) {
  if (v.find_first_of(";{}= ") == std::string_view::npos && !v.empty()) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

}  // namespace

Result<DSN> ParseDSN(std::string_view text) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (text.substr(0, kScheme.size()) != kScheme) return Fail("DSN must start with \"sqlserver://\"");
  std::string_view rest = text.substr(kScheme.size());
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  DSN dsn;
  // The password may hold '@', so the user information ends at the last '@'.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (auto st = parseUserInfo(rest.substr(0, at), dsn); !st) return std::unexpected(st.error());
    rest = rest.substr(at + 1);
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto st = parseHostPort(rest, dsn); !st) return std::unexpected(st.error());
  if (!path.empty()) {
    if (path.find('/') != std::string_view::npos) return Fail("unexpected path after the instance name");
    auto inst = unescape(path, "the instance name", false);
    if (!inst) return std::unexpected(inst.error());
    dsn.Instance = *inst;
  }
  if (auto st = parseQuery(query, dsn); !st) return std::unexpected(st.error());
  // The FreeTDS driver checks a server certificate only against a CA file from freetds.conf,
  // which a connection string cannot name: an encrypted connection here is never verified. A
  // DSN that asks for encryption must therefore say that it trusts the certificate unchecked.
  bool encrypts = dsn.Encrypt == "true" || dsn.Encrypt == "mandatory" || dsn.Encrypt == "strict";
  if (encrypts && !dsn.TrustServerCert)
    return Fail(
        "encrypt={} asks for the server certificate to be verified, which the FreeTDS driver cannot do for a "
        "DSN; add TrustServerCertificate=true to encrypt without verifying the certificate",
        dsn.Encrypt);
  return dsn;
}

std::string ODBCConnectionString(const DSN& dsn) {
  std::string server = dsn.Instance.empty() ? dsn.Host : dsn.Host + "\\" + dsn.Instance;
  std::string driver = FreeTDSDriver();
  if (driver.front() != '{') driver = odbcValue(driver);
  std::string out = fmt::format("DRIVER={};SERVER={};", driver, odbcValue(server));
  if (dsn.Port != 0) out += fmt::format("PORT={};", dsn.Port);
  out += "TDS_Version=7.4;ClientCharset=UTF-8;";
  if (!dsn.Database.empty()) out += fmt::format("DATABASE={};", odbcValue(dsn.Database));
  if (!dsn.User.empty()) out += fmt::format("UID={};", odbcValue(dsn.User));
  if (!dsn.Password.empty()) out += fmt::format("PWD={};", odbcValue(dsn.Password));
  if (!dsn.AppName.empty()) out += fmt::format("APP={};", odbcValue(dsn.AppName));
  if (dsn.PacketSize > 0) out += fmt::format("PacketSize={};", dsn.PacketSize);
  if (dsn.Encrypt == "disable" || dsn.Encrypt == "false")
    out += "Encryption=off;";
  else if (dsn.Encrypt == "optional")
    out += "Encryption=request;";
  else if (!dsn.Encrypt.empty())
    out += "Encryption=require;";
  return out;
}

std::string FreeTDSDriver() {
  if (const char* env = std::getenv("VELMO_FREETDS_ODBC_DRIVER"); env != nullptr && *env != '\0') return env;
  static constexpr const char* kCandidates[] = {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
                                                "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
                                                "/usr/lib64/libtdsodbc.so",
                                                "/usr/lib/libtdsodbc.so",
                                                "/usr/local/lib/libtdsodbc.so",
                                                "/opt/homebrew/lib/libtdsodbc.so"};
  std::error_code ec;
  for (const char* c : kCandidates)
    if (std::filesystem::exists(c, ec)) return c;
  return "{FreeTDS}";
}

}  // namespace velmo::driver::sqlserver
