// Runs the built binary's administration commands against an admin store of each dialect: an
// SQLite file in a temporary directory, or a PostgreSQL database of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {

class AdminCLITest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      VELMO_REQUIRE_POSTGRES(server);
      storeDB_ = std::make_unique<testing::PgScratch>(server);
      ASSERT_TRUE(storeDB_->ok()) << storeDB_->error();
      storeSection_ = "store:\n  driver: postgres\n  dsn: \"" + storeDB_->dsn() + "\"\n";
    } else {
      storeSection_ = "store:\n  driver: sqlite\n  path: " + dir_.path() + "/data/velmo.db\n";
    }
    config_ = writeConfig("config.yaml", "postgres://velmo@127.0.0.1:1/none?sslmode=disable");
  }

  // A configuration with one connector "main" on connectorDSN and the test's store.
  std::string writeConfig(const std::string& name, const std::string& connectorDSN) {
    return dir_.write(name, "connectors:\n  - id: main\n    database:\n      driver: postgres\n      dsn: \"" +
                                connectorDSN + "\"\n" + storeSection_);
  }

  // velmo <words...>, with --config <config> inserted after the words when withConfig.
  testing::ProcessResult run(std::vector<std::string> words, std::vector<std::string> rest = {}) {
    std::vector<std::string> argv = {VELMO_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--config");
    argv.push_back(config_);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return testing::runProcess(argv, {}, dir_.path());
  }

  // velmo with exactly these arguments.
  testing::ProcessResult raw(std::vector<std::string> args) {
    std::vector<std::string> argv = {VELMO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, {}, dir_.path());
  }

  // The same store, opened in the test process.
  std::unique_ptr<adminstore::Store> store() {
    auto s = GetParam() == "postgres" ? adminstore::New("postgres", "", storeDB_->dsn())
                                      : adminstore::New("sqlite", dir_.path() + "/data/velmo.db", "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> storeDB_;
  std::string storeSection_;
  std::string config_;
};

inline std::string dialectName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace velmo
