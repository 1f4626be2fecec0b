// `velmo serve` and the routines that the agent shares with it: the audit runtime and connector
// set-up.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "adminstore/adminstore.h"
#include "audit/audit.h"
#include "authn/authn.h"
#include "config/config.h"
#include "driver/driver.h"
#include "http/server.h"
#include "server/frontend.h"

namespace velmo::cmd {

struct AuditRuntime {
  std::shared_ptr<audit::Logger> Logger;
  std::shared_ptr<audit::Store> Store;  // null without audit.sqlite_path
  // The queue in front of standard output; closed with a time limit at shutdown.
  std::shared_ptr<audit::QueuedOutput> Stdout;
};

// The audit logger on standard output (through a bounded queue, so a reader that stops reading
// never holds up a call) plus the rotating log file when configured (written on the call's
// thread: with the SQLite audit store it is a durable copy, never dropped for a full queue), and
// the store when audit.sqlite_path is set; audit.fail_closed makes the logger fail closed.
Result<AuditRuntime> openAuditRuntime(const Context& ctx, const config::Config& cfg, audit::Logger::Observer observer);

struct ConnectorSet {
  http::Handler Handler;
  std::vector<std::shared_ptr<driver::Driver>> Drivers;
};

// Builds every connector (driver, schema, policy, identity policies, engine, tools) and the
// front end. On failure every driver built so far is closed.
Result<ConnectorSet> setupConnectors(const Context& ctx, const config::Config& cfg, adminstore::Store& admin,
                                     const std::shared_ptr<audit::Store>& auditStore,
                                     const std::shared_ptr<audit::Logger>& logger,
                                     const server::TokenVerifier& verifier);

void closeDrivers(const std::vector<std::shared_ptr<driver::Driver>>& drivers);

// Adapts the token verifier to the front end's form, with the tunnel-identity check around it.
server::TokenVerifier frontEndVerifier(std::shared_ptr<const authn::Verifier> verifier);

}  // namespace velmo::cmd
