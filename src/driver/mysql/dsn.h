// Connection strings of the form users already write for MySQL clients:
//
//   [user[:password]@][net[(address)]]/[dbname][?param=value&...]
//
// net is "tcp" (also "tcp4", "tcp6") with address host, host:port or [ipv6]:port, or "unix"
// with the socket path as address. Without a net the server is 127.0.0.1:3306 over TCP.
// The password ends at the last '@' before the address, so it may hold ':', '@', '/' and '?';
// the database name and parameter values are percent-decoded and must escape '/'.
//
// Known parameters: charset (first of a comma list), collation, timeout (connect),
// readTimeout, writeTimeout (durations such as "5s"), tls (true, false, skip-verify,
// preferred), clientFoundRows (affected rows count matched rather than changed rows).
// parseTime, loc, multiStatements and every other parameter are accepted and ignored: date-times
// are always returned as RFC 3339 text in UTC and the session time zone is UTC.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::driver::mysql {

enum class TLSMode { kOff, kPreferred, kVerify, kSkipVerify };

struct DSN {
  std::string User;
  std::string Password;
  bool Unix = false;  // connect through a unix socket instead of TCP
  std::string Host = "127.0.0.1";
  unsigned Port = 3306;
  std::string Socket;  // unix socket path when Unix
  std::string DBName;  // empty: no default database
  std::string Charset = "utf8mb4";
  std::string Collation;  // empty: the charset's default
  Duration Timeout{0};    // 0: the client library's default
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  TLSMode TLS = TLSMode::kOff;
  bool ClientFoundRows = false;
};

// Parses a DSN. Errors say what is malformed and never contain the password; callers add
// their own context ("mysql: opening connection: ...").
Result<DSN> ParseDSN(std::string_view text);

// Returns text with the database name replaced by dbname (percent-encoded as needed).
Result<std::string> WithDatabase(std::string_view text, std::string_view dbname);

}  // namespace velmo::driver::mysql
