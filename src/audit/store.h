// The local SQLite audit store: every audit entry waits here until shipping has delivered it; it
// also feeds the reports (summary counts, recent entries) and keeps the recent runtime reports.
//
// Thread-safety: every operation may be called from any thread; they are serialised on the
// store's single connection, and concurrent inserts share commits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "audit/ship.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::audit {

struct Summary {
  int64_t PendingRows = 0;
  std::map<std::string, int64_t> ByTool;
  std::map<std::string, int64_t> ByVerdict;
  std::map<std::string, int64_t> ByDay;
  std::map<std::string, int64_t> ByIdentity;
};
nlohmann::ordered_json ToJSON(const Summary& s);

// One connection for its operations, which wait for each other; the journal is folded back into
// the database file by a background thread on a connection of its own, so no tool call waits for
// that work.
class Store : public ShipSource {
 public:
  static Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  ~Store() override;
  const std::string& Path() const;

  Status Close();
  Status Insert(const Context& ctx, const Entry& e);
  // Inserts the entry of a call that is about to run and returns its row id. Until Complete,
  // the row is in flight: Unshipped leaves it out, so it is shipped once, complete.
  Result<int64_t> InsertPending(const Context& ctx, const Entry& e);
  // Replaces the row of InsertPending with the finished entry. A row that is gone (deleted
  // meanwhile) is inserted again, so the finished entry is never lost.
  Status Complete(const Context& ctx, int64_t id, const Entry& e);
  Status InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention);
  // Payloads stored at or after since, oldest first, each as raw JSON text.
  Result<std::vector<std::string>> RuntimeReportsSince(const Context& ctx, Time since);
  // Oldest first. Rows of calls still running are left out; pending rows left by a process that
  // ended during a call are included as they are.
  Result<std::vector<StoredEntry>> Unshipped(const Context& ctx, int64_t limit) override;
  Status DeleteEntries(const Context& ctx, const std::vector<int64_t>& ids) override;
  // On error, the summary filled so far comes with the error. Pending rows count like any other
  // (ByVerdict["pending"]); PendingRows counts rows not yet shipped, whatever their verdict.
  // With an identity, only that identity's entries count.
  std::pair<Summary, Status> GetSummary(const Context& ctx, const std::optional<std::string>& identity = std::nullopt);
  // Newest first, pending rows included with the verdict "pending"; with an identity, only its
  // entries.
  Result<std::vector<Entry>> Recent(const Context& ctx, int64_t limit,
                                    const std::optional<std::string>& identity = std::nullopt);
  // Rows in audit_entries (not yet shipped), counted at open and kept current by this store's
  // own inserts and deletes; costs nothing to read.
  int64_t Rows() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::audit
