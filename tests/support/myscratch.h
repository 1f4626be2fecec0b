// A throwaway MariaDB/MySQL database for one test.
//
// Create makes a database with a unique name on the server of a DSN (normally
// VELMO_TEST_MYSQL_DSN), and the object drops it when it goes away. DSN() selects the new
// database, so drivers opened from it introspect only what the test put there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::testing {

class MyScratch {
 public:
  static velmo::Result<std::unique_ptr<MyScratch>> Create(const std::string& serverDSN);
  ~MyScratch();
  MyScratch(const MyScratch&) = delete;
  MyScratch& operator=(const MyScratch&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DSN() const { return dsn_; }

  // Runs statements (several per text, separated by ';') in the scratch database.
  velmo::Status Exec(std::string_view sql);
  // Runs the statements of a file, as Exec does.
  velmo::Status ExecFile(const std::string& path);

 private:
  MyScratch(std::string serverDSN, std::string name, std::string dsn);
  std::string serverDSN_;
  std::string name_;
  std::string dsn_;
};

}  // namespace velmo::testing
