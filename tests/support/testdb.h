// Access to the scratch database servers that scripts/testdb.sh starts.
//
// The DSNs come from VELMO_TEST_PG_DSN and VELMO_TEST_MYSQL_DSN. Outside `make test` a test
// that needs a server is skipped with a message saying so; under `make test`
// (VELMO_REQUIRE_TESTDB=1) a missing server is a failure.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmo::testing {

std::optional<std::string> postgresDSN();
std::optional<std::string> mysqlDSN();
bool testDatabasesRequired();

}  // namespace velmo::testing

// Declares `std::string var` holding the PostgreSQL DSN, or skips/fails the test.
#define VELMO_REQUIRE_POSTGRES(var)                                                          \
  auto var##_opt = ::velmo::testing::postgresDSN();                                          \
  if (!var##_opt) {                                                                          \
    if (::velmo::testing::testDatabasesRequired()) FAIL() << "VELMO_TEST_PG_DSN is not set"; \
    GTEST_SKIP() << "VELMO_TEST_PG_DSN is not set: run under `make test` or source "         \
                    "`scripts/testdb.sh env` to test against PostgreSQL";                    \
  }                                                                                          \
  const std::string var = *var##_opt

#define VELMO_REQUIRE_MYSQL(var)                                                                \
  auto var##_opt = ::velmo::testing::mysqlDSN();                                                \
  if (!var##_opt) {                                                                             \
    if (::velmo::testing::testDatabasesRequired()) FAIL() << "VELMO_TEST_MYSQL_DSN is not set"; \
    GTEST_SKIP() << "VELMO_TEST_MYSQL_DSN is not set: run under `make test` or source "         \
                    "`scripts/testdb.sh env` to test against MariaDB";                          \
  }                                                                                             \
  const std::string var = *var##_opt
