// Test fixture: a scratch database loaded with tests/fixtures/mysql/schema.sql and a driver
// opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/mysql/conn_impl.h"
#include "driver/mysql/mysql.h"
#include "support/myscratch.h"
#include "support/testdb.h"

namespace velmo::driver::mysql {

class MySQLFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_MYSQL(serverDSN);
    auto scratch = testing::MyScratch::Create(serverDSN);
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
    scratch_ = std::move(*scratch);
    auto loaded = scratch_->ExecFile(VELMO_MYSQL_FIXTURE);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto drv = New(config::Database{"mysql", scratch_->DSN()});
    ASSERT_TRUE(drv.has_value()) << drv.error().message();
    driver_ = std::move(*drv);
  }

  void TearDown() override {
    if (driver_) driver_->Close();
  }

  // Rows of a query run on a connection of its own, to look at the database from outside.
  std::vector<std::vector<Cell>> rows(const std::string& sql, std::vector<query::Value> args = {}) {
    auto dsn = ParseDSN(scratch_->DSN());
    EXPECT_TRUE(dsn.has_value());
    auto conn = Conn::Open(Context::Background(), *dsn);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    if (!conn) return {};
    auto res = (*conn)->Run(Statement{sql, std::move(args)}, "checking");
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return res ? res->Set.Rows : std::vector<std::vector<Cell>>{};
  }

  std::unique_ptr<testing::MyScratch> scratch_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace velmo::driver::mysql
