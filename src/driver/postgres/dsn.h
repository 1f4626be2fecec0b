// Connection settings of the postgres driver's pool, read from a connector's DSN.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::driver::postgres {

struct PoolConfig {
  std::string ConnInfo;  // the DSN without the pool's own parameters, as libpq takes it
  int MaxConns = 0;      // connections the pool may open at once
};

// The pool size used when the DSN does not set pool_max_conns: max(4, 2 x processor cores).
int defaultMaxConns();

// Splits a DSN (URL form postgres://... or key=value form) into the libpq connection string and
// the pool size. The parameter pool_max_conns (a positive integer) sets the pool size and is
// removed from the string; every other setting is left to libpq, which must accept the rest.
// Errors describe the bad parameter or repeat libpq's own complaint.
Result<PoolConfig> parsePoolConfig(std::string_view dsn, int defaultMax);

}  // namespace velmo::driver::postgres
