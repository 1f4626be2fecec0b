/*
 * Runs parsePoolConfig over tables of DSNs in both the URL and the key=value form. The tables
 * cover the split into libpq text and pool size, the refusals, and error texts that must hide the
 * password. No connection is opened; complaints about the remaining settings come from libpq's own
 * parser.
 */
#include "driver/postgres/dsn.h"

#include <gtest/gtest.h>

namespace velmo::driver::postgres {
namespace {

TEST(PoolConfig, PoolSizeIsTakenOutOfTheDSN) {
  // Keys are compared after percent-decoding: %5F is '_' and %33 is '3', so that URL gives size 3.
  // In the key=value form, spaces around '=' are accepted and kept values retain their quotes. A
  // pool_max_conns inside a quoted value is plain text, so the size stays at the default 5.
  struct Case {
    std::string dsn, conninfo;
    int max;
  } cases[] = {
      {"postgres://u:p@h:5432/db?sslmode=disable", "postgres://u:p@h:5432/db?sslmode=disable", 5},
      {"postgres://u:p@h:5432/db?sslmode=disable&pool_max_conns=7&application_name=x",
       "postgres://u:p@h:5432/db?sslmode=disable&application_name=x", 7},
      {"postgresql://h/db?pool_max_conns=2", "postgresql://h/db", 2},
      {"postgres://h/db?pool%5Fmax%5Fconns=%33", "postgres://h/db", 3},
      {"host=h pool_max_conns = 3 dbname='my db'", "host=h dbname='my db'", 3},
      {"host=h pool_max_conns='12'", "host=h", 12},
      {"application_name='pool_max_conns=9' host=h", "application_name='pool_max_conns=9' host=h", 5},
      {"host=h password='it\\'s' pool_max_conns=1", "host=h password='it\\'s'", 1},
      {"", "", 5},
  };
  for (const auto& c : cases) {
    auto cfg = parsePoolConfig(c.dsn, 5);
    // Ends the test on failure, since the checks below read a value that would not exist.
    ASSERT_TRUE(cfg) << c.dsn << ": " << cfg.error().message();
    EXPECT_EQ(cfg->ConnInfo, c.conninfo) << c.dsn;
    EXPECT_EQ(cfg->MaxConns, c.max) << c.dsn;
  }
}

TEST(PoolConfig, BadSettingsAreRefused) {
  // An unterminated quote swallows pool_max_conns=2, so the text goes to libpq unchanged.
  struct Case {
    std::string dsn, err;
    // Set where the message goes on in libpq's wording, so only the driver's own part is compared.
    bool prefixOnly = false;
  } cases[] = {
      {"postgres://h/db?pool_max_conns=0", "invalid pool_max_conns \"0\": must be a whole number from 1 to 10000"},
      {"postgres://h/db?pool_max_conns=abc", "invalid pool_max_conns \"abc\": must be a whole number from 1 to 10000"},
      {"host=h pool_max_conns=-1", "invalid pool_max_conns \"-1\": must be a whole number from 1 to 10000"},
      {"host=h pool_max_conns=", "invalid pool_max_conns \"\": must be a whole number from 1 to 10000"},
      {"postgres://h/db?pool_max_conns=10001",
       "invalid pool_max_conns \"10001\": must be a whole number from 1 to 10000"},
      {"postgres://h/db?bogus=1", "cannot parse connection string: ", true},
      {"host=h nonsense", "cannot parse connection string: ", true},
      {"host='unterminated pool_max_conns=2", "cannot parse connection string: ", true},
  };
  for (const auto& c : cases) {
    auto cfg = parsePoolConfig(c.dsn, 5);
    ASSERT_FALSE(cfg) << c.dsn;
    if (c.prefixOnly) {
      EXPECT_TRUE(cfg.error().message().starts_with(c.err)) << c.dsn << ": " << cfg.error().message();
    } else {
      EXPECT_EQ(cfg.error().message(), c.err) << c.dsn;
    }
  }
}

// libpq quotes the text it cannot read, often the whole URI; the message must not carry the
// password, whichever part is malformed.
TEST(PoolConfig, ParseErrorsNeverShowThePassword) {
  // The escape %zz is invalid, but the copy with xxxxx as password parses, so the driver words the
  // error itself. In the other cases the copy fails too, and libpq's complaint about the copy is
  // shown.
  struct Case {
    std::string dsn, err;
  } cases[] = {
      {"postgres://velmo:hunter2@[::1",
       "cannot parse connection string: end of string reached when looking for matching \"]\" in IPv6 host address "
       "in URI: \"postgres://velmo:xxxxx@[::1\""},
      {"postgres://velmo:hunter2@h/db?password=hunter2&x",
       "cannot parse connection string: missing key/value separator \"=\" in URI query parameter: \"x\""},
      {"postgres://velmo:hunter2%zz@h/db",
       "cannot parse connection string: the password is malformed (check its escaping or quoting)"},
      {"postgresql://h/db?password=hunter2%zz",
       "cannot parse connection string: the password is malformed (check its escaping or quoting)"},
      {"host=h password='hunter2' bogus=1", "cannot parse connection string: invalid connection option \"bogus\""},
      {"host=h password=hunter2 sslmode",
       "cannot parse connection string: missing \"=\" after \"sslmode\" in "
       "connection info string"},
  };
  for (const auto& c : cases) {
    auto cfg = parsePoolConfig(c.dsn, 5);
    ASSERT_FALSE(cfg) << c.dsn;
    EXPECT_EQ(cfg.error().message(), c.err) << c.dsn;
    // Separate from the exact comparison, so that editing an expected text cannot let the password
    // in.
    EXPECT_EQ(cfg.error().message().find("hunter2"), std::string::npos) << cfg.error().message();
  }
}

}  // namespace
}  // namespace velmo::driver::postgres
