#include "driver/postgres/postgres.h"

namespace velmo::driver::postgres {

void RegisterDriver(Registry& registry) {
  (void)registry;  // the engine implementation registers its factory here
}

}  // namespace velmo::driver::postgres
