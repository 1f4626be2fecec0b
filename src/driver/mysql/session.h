// One dedicated connection for running SQL scripts batch by batch.
//
// Batches are sent as text, several statements separated by ';' in one batch, outside any
// explicit transaction; session state set by one batch (current database, variables,
// temporary tables) holds for the next. Every wait honours the caller's Context, and a batch
// still running when the context ends is stopped on the server.
//
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmo::driver::mysql {

class ScriptSession {
 public:
  // Parses the DSN; nothing is connected yet. A malformed DSN fails with "mysql: opening
  // connection: ...".
  static Result<std::unique_ptr<ScriptSession>> Open(std::string_view dsn);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  // Connects when not connected, then pings. After a failure the next call connects afresh.
  Status Ping(const Context& ctx);

  // Runs one batch on the dedicated connection (connecting first when needed), reading and
  // discarding every result. The first failing statement ends the batch with the server's
  // error ("Error 1064 (42000): ..."); the statements before it stay applied.
  Status ExecBatch(const Context& ctx, std::string_view sql);

  void Close();

 private:
  struct Impl;
  explicit ScriptSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::driver::mysql
