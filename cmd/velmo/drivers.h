// Registers the database drivers that this build includes.
#pragma once

#include "driver/driver.h"

namespace velmo::cmd {

void registerBuiltinDrivers(driver::Registry& registry);

}  // namespace velmo::cmd
