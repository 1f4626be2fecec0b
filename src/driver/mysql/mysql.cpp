#include "driver/mysql/mysql.h"

namespace velmo::driver::mysql {

void RegisterDriver(Registry& registry) {
  (void)registry;  // the engine implementation registers its factory here
}

}  // namespace velmo::driver::mysql
