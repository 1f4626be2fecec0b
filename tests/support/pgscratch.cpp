/*
 * Gives a test its own PostgreSQL database by creating one under a fresh name and dropping it on
 * destruction. Creation and removal go through the server's connection string, while exec(),
 * loadFixture() and query() use dsn_, the same settings with the database name swapped. All SQL
 * passes through run(), which reports failure as non-empty text. error_ is set only during
 * construction and decides whether the destructor has anything to drop.
 */
#include "support/pgscratch.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace velmo::testing {
namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// Quotes a value for a libpq key=value string, where a backslash escapes quotes and backslashes:
// it's becomes 'it\'s'.
std::string quoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The server DSN rewritten in key=value form with another database name.
std::string withDatabase(const std::string& serverDSN, const std::string& db, std::string& error) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(serverDSN.c_str(), &err),
                                                                    PQconninfoFree);
  // libpq allocates the message, so it is copied into error and then released.
  if (!opts) {
    error = err ? err : "cannot parse server DSN";
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (auto* o = opts.get(); o->keyword != nullptr; ++o) {
    // Skips unset options and the server's own dbname, leaving the one appended below as the only
    // one.
    if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
    out += std::string(o->keyword) + "=" + quoteValue(o->val) + " ";
  }
  return out + "dbname=" + quoteValue(db);
}

// The pid separates processes running at once and the counter separates calls within one; the
// random part, masked to six hex digits, helps avoid databases left behind by an earlier process
// with the same pid.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  char buf[64];
  snprintf(buf, sizeof buf, "velmo_t_%d_%d_%06x", static_cast<int>(getpid()), counter++, rd() & 0xffffff);
  return buf;
}

// Runs sql on a fresh connection; "" on success, else the error text. rows receives the rows.
std::string run(const std::string& dsn, const std::string& sql, std::vector<std::vector<std::string>>* rows) {
  // PQconnectdb returns an object even when connecting fails, and it must still be finished, which
  // ConnPtr does on each return.
  ConnPtr conn(PQconnectdb(dsn.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  ResultPtr res(PQexec(conn.get(), sql.c_str()));
  auto st = PQresultStatus(res.get());
  // Text without any statement counts as success. With several statements, PQexec returns the last
  // result, or the error that stopped them.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
    return PQresultErrorMessage(res.get());
  if (rows != nullptr) {
    for (int i = 0; i < PQntuples(res.get()); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res.get()); ++c)
        row.push_back(PQgetisnull(res.get(), i, c) ? "NULL" : PQgetvalue(res.get(), i, c));
      rows->push_back(std::move(row));
    }
  }
  return "";
}

}  // namespace

PgScratch::PgScratch(const std::string& serverDSN) : serverDSN_(serverDSN), name_(uniqueName()) {
  dsn_ = withDatabase(serverDSN, name_, error_);
  if (!error_.empty()) return;
  error_ = run(serverDSN_, "CREATE DATABASE \"" + name_ + "\"", nullptr);
  if (!error_.empty()) error_ = "creating scratch database: " + error_;
}

PgScratch::~PgScratch() {
  if (!ok()) return;
  // Runs over the server connection because PostgreSQL refuses to drop the database a session is
  // connected to.
  std::string err = run(serverDSN_, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", nullptr);
  if (!err.empty()) ADD_FAILURE() << "dropping scratch database " << name_ << ": " << err;
}

std::string PgScratch::exec(const std::string& sql) const { return run(dsn_, sql, nullptr); }

std::string PgScratch::loadFixture(const std::string& relativePath) const { return exec(readFixture(relativePath)); }

// A NULL and the text "NULL" look the same in the result; a test that must tell them apart needs
// IS NULL in its SQL.
std::vector<std::vector<std::string>> PgScratch::query(const std::string& sql) const {
  std::vector<std::vector<std::string>> rows;
  std::string err = run(dsn_, sql, &rows);
  if (!err.empty()) {
    ADD_FAILURE() << "query " << sql << ": " << err;
    rows.clear();
  }
  return rows;
}

std::string readFixture(const std::string& relativePath) {
  std::ifstream in(std::string(VELMO_FIXTURE_DIR) + "/" + relativePath);
  if (!in) {
    ADD_FAILURE() << "cannot read fixture " << relativePath;
    return "";
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmo::testing
