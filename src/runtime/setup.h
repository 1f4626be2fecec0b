// The pieces of start-up that serve and the agent share: the audit runtime, the connector set
// and the token verifier of the front end.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adminstore/adminstore.h"
#include "audit/ship.h"
#include "audit/store.h"
#include "authn/authn.h"
#include "base/mutex.h"
#include "config/config.h"
#include "driver/driver.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "reports/runtime_report.h"
#include "server/frontend.h"

namespace velmo::runtime {

// Threads that run until the run context ends. JoinAll waits for them with a time limit; one
// still running then is named in an ERROR line and left behind (the process is about to exit).
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();  // joins what is left, without a limit

  void Start(std::string name, std::function<void()> fn) EXCLUDES(mu_);
  // Returns whether every task ended before deadline.
  bool JoinAll(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

struct AuditRuntime {
  std::shared_ptr<audit::Logger> Logger;
  std::shared_ptr<audit::Store> Store;  // null without audit.sqlite_path
  // The queue in front of standard output; closed with a time limit at shutdown.
  std::shared_ptr<audit::QueuedOutput> Stdout;
  // The shipper of the ship loop; null without audit.shipper.endpoint.
  std::shared_ptr<audit::Shipper> Shipper;
};

// The audit logger on standard output (through a bounded queue, so a reader that stops reading
// never holds up a call) plus the rotating log file when configured (written on the call's
// thread: with the SQLite audit store it is a durable copy, never dropped for a full queue), and
// the store when audit.sqlite_path is set; audit.fail_closed makes the logger fail closed. With
// audit.shipper.endpoint, the ship loop starts in tasks and runs until ctx ends.
// With metrics, tool calls, their latency, the audit rows waiting and failed shipments are
// counted there.
Result<AuditRuntime> openAuditRuntime(const Context& ctx, const config::Config& cfg, audit::Logger::Observer observer,
                                      BackgroundTasks& tasks, metrics::Registry* metrics = nullptr);

// Each connector's MCP sessions by connector id, carried from one connector set to the next.
using SessionTables = std::map<std::string, std::shared_ptr<mcp::SessionTable>>;

struct ConnectorSet {
  http::Handler Handler;
  std::vector<std::shared_ptr<driver::Driver>> Drivers;
  std::vector<std::string> DriverConnectors;  // the connector id of each driver, in the same order
  // The session tables of these connectors: those of the previous set for connectors that are
  // still there, new ones for the rest. A connector that went away takes its sessions along.
  SessionTables Sessions;
};

// What the front end's routes share across reloads (process-wide).
struct FrontEndShared {
  std::shared_ptr<reports::RuntimeWebhook> Webhook;  // null without audit.runtime_metrics.endpoint
  std::shared_ptr<metrics::Registry> Metrics;        // null: no /metrics route
};

// Builds every connector (driver, schema, policy, identity policies, engine, tools) and the
// front end. On failure every driver built so far is closed. admin must outlive the handler.
Result<ConnectorSet> setupConnectors(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                     const std::shared_ptr<audit::Store>& auditStore,
                                     const std::shared_ptr<audit::Logger>& logger,
                                     const server::TokenVerifier& verifier, const SessionTables& previous = {},
                                     const FrontEndShared& shared = {});

void closeDrivers(const std::vector<std::shared_ptr<driver::Driver>>& drivers);

// The verifier the front end asks: the built one, the tunnel's relayed identities, and an audit
// entry (verdict blocked) for every caller refused as forbidden.
server::TokenVerifier frontEndVerifier(std::shared_ptr<const authn::Verifier> verifier,
                                       std::shared_ptr<audit::Logger> logger);

}  // namespace velmo::runtime
