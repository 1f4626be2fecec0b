#include "drivers.h"

namespace velmo::cmd {

void registerBuiltinDrivers(driver::Registry& registry) {
  (void)registry;  // engines register here as they are added
}

}  // namespace velmo::cmd
