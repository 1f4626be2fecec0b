/*
 * Reads the test database settings from the environment on each call.
 */
#include "support/testdb.h"

#include <cstdlib>

namespace velmo::testing {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the caller skips or fails instead of connecting
  // with an empty DSN.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> postgresDSN() { return env("VELMO_TEST_PG_DSN"); }
std::optional<std::string> mysqlDSN() { return env("VELMO_TEST_MYSQL_DSN"); }
bool testDatabasesRequired() { return env("VELMO_REQUIRE_TESTDB").value_or("") == "1"; }

}  // namespace velmo::testing
