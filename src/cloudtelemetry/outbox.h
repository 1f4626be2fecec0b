// The telemetry outbox of a managed agent: sanitised operational events wait in a local SQLite
// database (WAL) until the control plane has accepted them, across restarts and crashes.
//
// Rows leave the outbox only through Confirm. A row whose payload cannot be decoded is moved to
// the table cloud_events_unreadable (kept for inspection, logged once) so that it does not stop
// every later shipment. Writers wait up to kBusyWait for a database locked by another connection
// instead of losing the event.
//
// Thread-safety: every operation may be called from any thread; they share one connection and
// run one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "base/context.h"
#include "base/error.h"
#include "cloudapi/cloudapi.h"
#include "sqlitedb/sqlitedb.h"

namespace velmo::cloudtelemetry {

inline constexpr int kBusyWaitMs = 30000;

struct Batch {
  std::vector<int64_t> IDs;
  std::vector<cloudapi::OperationalEvent> Events;  // same order as IDs, oldest first
};

class Outbox {
 public:
  // The directory must exist. Failure: "initializing cloud telemetry outbox: ...".
  static Result<std::unique_ptr<Outbox>> OpenOutbox(const std::string& path);
  ~Outbox();

  // Requires event id, tenant, agent and occurred_at. A second insert of the same event id is
  // ignored (the first stays).
  Status Insert(const Context& ctx, const cloudapi::OperationalEvent& event);
  // Up to limit events, oldest first.
  Result<Batch> Next(const Context& ctx, int64_t limit);
  // Deletes the rows in one transaction; nothing is deleted when one fails.
  Status Confirm(const Context& ctx, const std::vector<int64_t>& ids);
  Status Close();
  // Rows set aside because they could not be decoded.
  Result<int64_t> Unreadable(const Context& ctx);

 private:
  explicit Outbox(std::unique_ptr<sqlitedb::Database> db) : db_(std::move(db)) {}
  Status moveAside(const Context& ctx, int64_t id, const std::string& reason);

  std::mutex mu_;
  std::unique_ptr<sqlitedb::Database> db_;  // guarded by mu_; null once closed
};

struct Scope {
  std::string TenantID;
  std::string WorkspaceID;
  std::string EnvironmentID;
  std::string AgentID;
};

// The sanitised event of one audit entry: no table name, parameters, messages, blocked reason
// or client details; a new random event id.
cloudapi::OperationalEvent FromAudit(const Scope& scope, const audit::Entry& entry);

// A version 4 UUID in canonical text form.
std::string newUUID();

}  // namespace velmo::cloudtelemetry
