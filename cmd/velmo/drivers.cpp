#include "drivers.h"

#include "driver/mysql/mysql.h"
#include "driver/postgres/postgres.h"

namespace velmo::cmd {

void registerBuiltinDrivers(driver::Registry& registry) {
  driver::postgres::RegisterDriver(registry);
  driver::mysql::RegisterDriver(registry);
}

}  // namespace velmo::cmd
