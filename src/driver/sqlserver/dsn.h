// Connection strings in the URL form SQL Server users already write:
//
//   sqlserver://[user[:password]@]host[:port][/instance][?database=name&param=value...]
//
// The host may also carry the instance as host\instance (written raw or as %5C). User,
// password, instance and parameter values are percent-decoded. Without a port the server is
// reached on 1433, or through the server's instance browser when an instance is named.
//
// Known parameters: database, "connection timeout" and "dial timeout" (seconds, 0 = the
// client's default; the login time-out, also the limit of the connection check at start-up),
// "app name", encrypt (disable, false, true, strict, mandatory, optional),
// TrustServerCertificate, "packet size". Other parameters are accepted and ignored.
//
// The FreeTDS driver never verifies the server certificate of a connection made from a
// connection string, so encrypt=true (or mandatory, strict) is accepted only together with
// TrustServerCertificate=true, which says so.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::driver::sqlserver {

struct DSN {
  std::string User;
  std::string Password;
  std::string Host;
  unsigned Port = 0;  // 0: default (1433, or the instance's port)
  std::string Instance;
  std::string Database;
  std::string AppName;
  int ConnectTimeoutSec = 0;
  std::string Encrypt;  // empty: the client's default
  bool TrustServerCert = false;
  int PacketSize = 0;
};

// Parses a DSN. Errors say what is malformed and never contain the password.
Result<DSN> ParseDSN(std::string_view text);

// The ODBC connection string for the FreeTDS driver. Holds the password: never log it.
std::string ODBCConnectionString(const DSN& dsn);

// Where the FreeTDS ODBC driver library is: $VELMO_FREETDS_ODBC_DRIVER when set, else the
// first existing file of the usual install locations, else the name {FreeTDS} for a driver
// registered with unixODBC.
std::string FreeTDSDriver();

}  // namespace velmo::driver::sqlserver
