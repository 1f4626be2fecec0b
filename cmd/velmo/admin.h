// Opening the admin store for the administration commands (auth, policy, seeding).
#pragma once

#include <memory>
#include <string>

#include "adminstore/adminstore.h"
#include "config/config.h"

namespace velmo::cmd {

struct AdminStore {
  config::Config Config;
  std::unique_ptr<adminstore::Store> Store;
};

// Loads the configuration (its error is fatal as is) and opens the store of its `store`
// section (fatal as "opening admin store: ...").
AdminStore openAdminStore(const std::string& configPath);

}  // namespace velmo::cmd
