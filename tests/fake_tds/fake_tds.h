// Runs the fake SQL Server (fake_tds.py) as a child process on loopback for one test.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace velmo::testing {

class FakeTDS {
 public:
  // Writes script (see fake_tds.py for its form) and starts the server on a free port, or on
  // port when it is not 0. Fails the calling test when the server does not come up.
  explicit FakeTDS(const nlohmann::json& script, int port = 0);
  ~FakeTDS();
  FakeTDS(const FakeTDS&) = delete;
  FakeTDS& operator=(const FakeTDS&) = delete;

  int port() const { return port_; }
  // sqlserver://tester:pw@127.0.0.1:<port>?database=<database>
  std::string dsn(const std::string& database = "testdb") const;

  // Everything received so far, one JSON object per item, in arrival order.
  std::vector<nlohmann::json> received() const;
  // Only the RPC calls and SQL batches whose text (or first parameter) is not a ping.
  std::vector<nlohmann::json> statements() const;

 private:
  TempDir dir_;
  std::string logPath_;
  int pid_ = -1;
  int port_ = 0;
};

// A free loopback TCP port at the time of the call.
int freePort();

}  // namespace velmo::testing
