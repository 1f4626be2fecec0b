// A PostgreSQL database of its own for one test, on the server of VELMO_TEST_PG_DSN.
//
//   VELMO_REQUIRE_POSTGRES(server);
//   velmo::testing::PgScratch db(server);
//   ASSERT_TRUE(db.ok()) << db.error();
//   ASSERT_EQ(db.loadFixture("postgres/schema.sql"), "");
//   ... connect a driver to db.dsn(), check rows with db.query(...) ...
//
// The constructor creates a uniquely named database (velmo_t_<pid>_<n>_<random>); the
// destructor drops it, ending any sessions still connected to it. Every call opens its own
// short connection, so the object may be used from any thread.
#pragma once

#include <string>
#include <vector>

namespace velmo::testing {

class PgScratch {
 public:
  // serverDSN: any libpq connection string (URL or key=value) of a role allowed to create
  // databases; its database name is ignored.
  explicit PgScratch(const std::string& serverDSN);
  ~PgScratch();
  PgScratch(const PgScratch&) = delete;
  PgScratch& operator=(const PgScratch&) = delete;

  // False when the database could not be created; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The database name, and a key=value connection string for it with the server's settings.
  const std::string& name() const { return name_; }
  const std::string& dsn() const { return dsn_; }

  // Runs SQL text (several statements allowed) in the scratch database. Returns "" on success,
  // otherwise the server's error message.
  std::string exec(const std::string& sql) const;

  // Runs the file tests/fixtures/<relativePath> like exec.
  std::string loadFixture(const std::string& relativePath) const;

  // Rows of a query as text, NULL written as "NULL". A failing query records a test failure
  // and returns no rows.
  std::vector<std::vector<std::string>> query(const std::string& sql) const;

 private:
  std::string serverDSN_;
  std::string name_;
  std::string dsn_;
  std::string error_;
};

// The contents of tests/fixtures/<relativePath>; empty (and a test failure) when unreadable.
std::string readFixture(const std::string& relativePath);

}  // namespace velmo::testing
