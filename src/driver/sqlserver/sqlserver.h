// The sqlserver driver: SQL Server through the FreeTDS ODBC driver under unixODBC.
//
// The connection string is the URL form sqlserver://user:password@host:port?database=name
// (see dsn.h). The FreeTDS driver library is loaded by path (found at run time, see
// FreeTDSDriver in dsn.h), so nothing has to be registered in the system's odbcinst.ini.
// One driver serves all tool calls of its connector from a connection pool; every statement
// runs under the caller's Context and is stopped at its deadline or cancellation.
#pragma once

#include <memory>

#include "config/config.h"
#include "driver/driver.h"

namespace velmo::driver::sqlserver {

// Opens the pool and pings the server once. A malformed DSN fails with "sqlserver: opening
// connection: ...", an unreachable server with "sqlserver: connecting: ...".
Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx = Context::Background());

// Registers New under the name "sqlserver".
void RegisterDriver(Registry& registry);

}  // namespace velmo::driver::sqlserver
