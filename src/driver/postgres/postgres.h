// The postgres driver (libpq): registration with the driver registry.
//
// The DSN is a libpq connection string in URL form (postgres://user:pass@host:port/db?...) or
// key=value form. One extra parameter belongs to the driver and is removed before libpq sees
// it: pool_max_conns, the most connections the driver opens at once (default max(4, 2 x cores)).
// New fails with "postgres: creating connection pool: ..." for a DSN that does not parse and
// with "postgres: connecting: ..." when the first connection fails; it does not retry.
#pragma once

#include "driver/driver.h"

namespace velmo::driver::postgres {

// Registers the factory under the name "postgres".
void RegisterDriver(Registry& registry);

}  // namespace velmo::driver::postgres
