/*
 * Creates a uniquely named database, runs SQL text in it and drops it on destruction. Statements
 * go through one helper that opens a session for a given DSN: creating and dropping use the
 * server's DSN, the test's own SQL uses the derived one.
 */
#include "support/myscratch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "base/context.h"
#include "driver/mysql/dsn.h"
#include "driver/mysql/session.h"

namespace velmo::testing {
namespace {

using velmo::driver::mysql::ScriptSession;

// Each call opens its own session, so do not rely on session variables or temporary tables
// carrying over between calls.
velmo::Status run(const std::string& dsn, std::string_view sql) {
  auto session = ScriptSession::Open(dsn);
  if (!session) return std::unexpected(session.error());
  return (*session)->ExecBatch(velmo::Context::Background(), sql);
}

// The counter separates names within a process, the pid and random part across processes. Pid
// 4242, first call and random value 42 give velmo_t4242_0_0000002a.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("velmo_t{}_{}_{:08x}", ::getpid(), counter++, rd());
}

}  // namespace

MyScratch::MyScratch(std::string serverDSN, std::string name, std::string dsn)
    : serverDSN_(std::move(serverDSN)), name_(std::move(name)), dsn_(std::move(dsn)) {}

velmo::Result<std::unique_ptr<MyScratch>> MyScratch::Create(const std::string& serverDSN) {
  std::string name = uniqueName();
  // Derived before anything is created, so a bad DSN leaves no database behind.
  auto dsn = velmo::driver::mysql::WithDatabase(serverDSN, name);
  if (!dsn) return std::unexpected(dsn.error());
  // The name is made of letters, digits and underscores only.
  if (auto st = run(serverDSN, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name)); !st)
    return std::unexpected(st.error().Wrap("creating scratch database"));
  // Built only after CREATE succeeded, so the destructor drops just what was made here. The
  // constructor is private, which rules out make_unique.
  return std::unique_ptr<MyScratch>(new MyScratch(serverDSN, name, *dsn));
}

// A destructor cannot report failure, so the status is discarded.
MyScratch::~MyScratch() { (void)run(serverDSN_, fmt::format("DROP DATABASE IF EXISTS `{}`", name_)); }

velmo::Status MyScratch::Exec(std::string_view sql) { return run(dsn_, sql); }

velmo::Status MyScratch::ExecFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(velmo::Error(fmt::format("reading {}: cannot open", path)));
  std::stringstream text;
  text << in.rdbuf();
  return Exec(text.str());
}

}  // namespace velmo::testing
