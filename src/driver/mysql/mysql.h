// The mysql driver: MySQL 8 and MariaDB 10.6+ servers through MariaDB Connector/C.
//
// The connection string is the usual MySQL form, user:password@tcp(host:port)/dbname?params
// (see dsn.h). One driver serves all tool calls of its connector from a connection pool;
// every statement runs under the caller's Context, and a statement still running when the
// context ends is stopped on the server.
#pragma once

#include <memory>

#include "config/config.h"
#include "driver/driver.h"

namespace velmo::driver::mysql {

// Opens the pool and pings the server once. A malformed DSN fails with "mysql: opening
// connection: ...", an unreachable server with "mysql: connecting: ...".
Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx = Context::Background());

// Registers New under the name "mysql".
void RegisterDriver(Registry& registry);

}  // namespace velmo::driver::mysql
