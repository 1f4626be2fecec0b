// The postgres driver: registration with the driver registry.
#pragma once

#include "driver/driver.h"

namespace velmo::driver::postgres {

// Registers the factory under the name "postgres".
void RegisterDriver(Registry& registry);

}  // namespace velmo::driver::postgres
