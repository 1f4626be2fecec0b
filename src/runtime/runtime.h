// The server runtime that `velmo serve` and `velmo agent start` share: start-up (audit runtime
// with its ship loop, admin store, token verifier, connectors, listener), SIGHUP reloads, and an
// ordered shutdown that joins every background task.
//
// Start-up order: audit runtime, admin store, the caller's seeding step, token verifier,
// connectors, the reload task, the listener, the caller's background tasks. SIGINT or SIGTERM at
// any point of start-up or serving ends the run cleanly: what was opened is closed in reverse
// order and Run returns success.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "audit/audit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "http/server.h"

namespace velmo::runtime {

class Runtime;

struct Task {
  std::string Name;  // for log lines
  // Runs until ctx ends (shutdown), then returns.
  std::function<void(const Context& ctx, Runtime& rt)> Run;
};

struct Options {
  // Receives every audit entry (the agent's telemetry outbox); may be empty.
  audit::Logger::Observer Observer;
  // Runs right after the admin store is opened (seeding at boot); a failure ends start-up.
  std::function<Status(const Context& ctx, adminstore::Store& store)> AfterAdminStore;
  // Started once the server listens; joined at shutdown.
  std::vector<Task> Tasks;
  // Time for running requests and background tasks to finish at shutdown.
  Duration Grace = std::chrono::seconds(5);
  // Set when the listener is up (tests and callers that need the bound port).
  std::function<void(uint16_t port)> OnListening;
};

class Runtime {
 public:
  // Starts, serves until SIGINT or SIGTERM, and shuts down. Start-up failures come back as
  // errors (the caller reports them and exits 1); a stop signal at any point is success.
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts)
  // and takes them on a thread of its own.
  static Status Run(const config::Config& cfg, Options options);

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that one arriving before Run
  // (while the configuration is read) waits for Run instead of ending the process.
  static void BlockSignals();

  // Rebuilds every connector from the admin store and swaps them in; on failure the running
  // set stays. What SIGHUP does; the agent calls it after applying new policies.
  Status Reload(const Context& ctx);

  adminstore::Store& AdminStore();
  const std::shared_ptr<audit::Logger>& AuditLogger();
  // Null without audit.sqlite_path.
  const std::shared_ptr<audit::Store>& AuditStore();
  const config::Config& Config();
  // Serves one request with the current handler, as the listener does (the tunnel relays
  // requests through it).
  http::Response Handle(http::Request& req);

  ~Runtime();
  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::runtime
