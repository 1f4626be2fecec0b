/*
 * Adds the PostgreSQL, MySQL and SQL Server drivers to the registry passed in, one call per
 * driver.
 */
#include "drivers.h"

#include "driver/mysql/mysql.h"
#include "driver/postgres/postgres.h"
#include "driver/sqlserver/sqlserver.h"

namespace velmo::cmd {

void registerBuiltinDrivers(driver::Registry& registry) {
  driver::postgres::RegisterDriver(registry);
  driver::mysql::RegisterDriver(registry);
  driver::sqlserver::RegisterDriver(registry);
}

}  // namespace velmo::cmd
