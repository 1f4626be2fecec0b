// One dedicated connection for running SQL scripts batch by batch.
//
// Batches are sent as text, outside any explicit transaction; session state set by one batch
// (current database, SET options, temporary tables) holds for the next. Every wait honours the
// caller's Context, and a batch still running when the context ends is stopped on the server.
//
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "driver/driver.h"
#include "query/plan.h"

namespace velmo::driver::sqlserver {

class ScriptSession {
 public:
  // Parses the DSN; nothing is connected yet. A malformed DSN fails with "sqlserver: opening
  // connection: ...".
  static Result<std::unique_ptr<ScriptSession>> Open(std::string_view dsn);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  // Connects when not connected, then pings. After a failure the next call connects afresh.
  Status Ping(const Context& ctx);

  // Runs a statement with named parameters @p1, @p2, ... bound to args, returning its first
  // result set.
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<query::Value>& args);

  // Runs one batch, reading and discarding every result; the server's first error ends it.
  Status ExecBatch(const Context& ctx, std::string_view sql);

  void Close();

 private:
  struct Impl;
  explicit ScriptSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::driver::sqlserver
