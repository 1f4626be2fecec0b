// The mysql driver: registration with the driver registry.
#pragma once

#include "driver/driver.h"

namespace velmo::driver::mysql {

// Registers the factory under the name "mysql".
void RegisterDriver(Registry& registry);

}  // namespace velmo::driver::mysql
