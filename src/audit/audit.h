// The audit trail: one Entry per tool call, written as a JSON line, stored in the local SQLite
// audit store (when configured) and handed to observers.
//
// Calls that change data store their entry as "pending" before they run and complete the same
// row afterwards, so a crash in between leaves a pending row rather than no row. With fail
// closed, every call does so and a call whose entry cannot be stored is refused.
//
// Thread-safety: Logger::Log may be called from any number of threads. Store operations are
// serialised on the store's single connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/burst.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "sqlitedb/sqlitedb.h"

namespace velmo::audit {

// Outcome of a call: "allowed", "blocked" or "error"; "pending" marks a stored entry whose call
// has not finished (or never finished: the process ended while it ran).
using Verdict = std::string;
inline constexpr const char* kAllowed = "allowed";
inline constexpr const char* kBlocked = "blocked";
inline constexpr const char* kError = "error";
inline constexpr const char* kPending = "pending";

struct Entry {
  Time Timestamp{};  // the epoch value counts as unset
  std::string RequestID;
  std::string ConnectorID;
  std::string Tool;
  std::string Table;
  std::optional<nlohmann::ordered_json> Params;  // keys keep the order they were given in
  audit::Verdict Verdict;
  std::string Message;
  std::string BlockedReason;
  int64_t DurationMS = 0;
  int64_t RowCount = 0;
  std::string ClientName;
  std::string ClientVersion;
  std::string Identity;
};

// The JSON form: keys in fixed order, empty optional fields left out.
nlohmann::ordered_json ToJSON(const Entry& e);

struct Summary {
  int64_t PendingRows = 0;
  std::map<std::string, int64_t> ByTool;
  std::map<std::string, int64_t> ByVerdict;
  std::map<std::string, int64_t> ByDay;
  std::map<std::string, int64_t> ByIdentity;
};
nlohmann::ordered_json ToJSON(const Summary& s);

struct storedEntry {
  int64_t ID = 0;
  audit::Entry Entry;
};

// The local SQLite audit store. One connection for its operations, which wait for each other;
// the journal is folded back into the database file by a background thread on a connection of
// its own, so no tool call waits for that work.
class Store {
 public:
  static Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  ~Store();
  const std::string& Path() const { return path_; }

  Status Close();
  Status Insert(const Context& ctx, const Entry& e);
  // Inserts the entry of a call that is about to run and returns its row id. Until Complete,
  // the row is in flight: unshipped leaves it out, so it is shipped once, complete.
  Result<int64_t> InsertPending(const Context& ctx, const Entry& e);
  // Replaces the row of InsertPending with the finished entry. A row that is gone (deleted
  // meanwhile) is inserted again, so the finished entry is never lost.
  Status Complete(const Context& ctx, int64_t id, const Entry& e);
  Status InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention);
  // Payloads stored at or after since, oldest first, each as raw JSON text.
  Result<std::vector<std::string>> RuntimeReportsSince(const Context& ctx, Time since);
  // Oldest first. Rows of calls still running are left out; pending rows left by a process that
  // ended during a call are included as they are.
  Result<std::vector<storedEntry>> unshipped(const Context& ctx, int64_t limit);
  Status deleteEntries(const Context& ctx, const std::vector<int64_t>& ids);
  // On error, the summary filled so far comes with the error. Pending rows count like any other
  // (ByVerdict["pending"]); PendingRows counts rows not yet shipped, whatever their verdict.
  std::pair<Summary, Status> GetSummary(const Context& ctx);
  // Newest first, pending rows included with the verdict "pending".
  Result<std::vector<Entry>> Recent(const Context& ctx, int64_t limit);
  // Rows in audit_entries (not yet shipped), counted at open and kept current by this store's
  // own inserts and deletes; costs nothing to read.
  int64_t Rows() const { return rows_.load(std::memory_order_relaxed); }

 private:
  explicit Store(std::unique_ptr<sqlitedb::Database> db);
  Result<std::vector<storedEntry>> readEntries(const Context& ctx, const std::string& sql, int64_t limit, bool withID,
                                               const char* queryContext);

  // Inserts of concurrent callers are committed together (group commit): the first caller to
  // find no write in progress writes every queued entry in one transaction while the others
  // wait for theirs, so the commit's sync is shared instead of taken once per entry.
  // Completions (updates of a pending row) share the same commits.
  struct pendingInsert {
    std::vector<sqlitedb::Param> params;
    int64_t updateID = 0;   // a completion: the row to update
    bool pending = false;   // an InsertPending: the row goes in flight
    int64_t rowID = 0;      // out: the row written
    bool inserted = false;  // out: a new row (not a completion of an existing one)
    Status result;
    bool done = false;  // guarded by queueMu_
  };
  Status enqueue(pendingInsert& mine);
  void writeBatch(const std::vector<pendingInsert*>& batch);
  Status writeRow(pendingInsert& p);                             // with mu_ held
  Status insertRow(const std::vector<sqlitedb::Param>& params);  // with mu_ held

  std::string path_;
  std::mutex mu_;
  std::unique_ptr<sqlitedb::Database> db_;     // guarded by mu_; null after Close
  std::optional<sqlitedb::Statement> insert_;  // the prepared entry insert; guarded by mu_
  std::optional<sqlitedb::Statement> update_;  // the prepared completion; guarded by mu_
  std::set<int64_t> inFlight_;                 // pending rows of running calls; guarded by mu_
  std::atomic<int64_t> rows_{0};
  void checkpointLoop();
  void stopCheckpointer();
  std::unique_ptr<sqlitedb::Database> checkpointDb_;
  std::thread checkpointer_;
  std::mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool stopping_ = false;  // guarded by checkpointMu_

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<pendingInsert*> queue_;  // guarded by queueMu_
  bool writing_ = false;               // guarded by queueMu_
};

// Receives the JSON lines of the logger (standard output, the rotating log file, or both).
class Output {
 public:
  virtual ~Output() = default;
  // Writes one line (the text already ends with a line break). Failures are the output's own.
  virtual void Write(std::string_view line) = 0;
};

// An Output that writes each line to a file descriptor (write(2), no stdio buffer), waiting for
// the descriptor as long as it takes. Failures are logged once per burst, naming `name`.
std::shared_ptr<Output> FileDescriptorOutput(int fd, std::string name);

// Hands lines to a writer thread through a bounded queue, so a destination that is slow or
// blocked (a pipe nobody reads) never holds up the caller. A line that finds the queue full is
// dropped and counted; each burst of drops is logged at WARN with its count.
class QueuedOutput : public Output {
 public:
  struct Limits {
    size_t Lines = 10000;
    size_t Bytes = 16 << 20;
  };
  QueuedOutput(std::shared_ptr<Output> inner, std::string name, Limits limits);
  ~QueuedOutput() override;  // Close with a two-second limit, unless closed already

  // Queues the line; never waits for the destination.
  void Write(std::string_view line) override;
  // Waits up to limit for the queued lines to be written and stops the writer. Lines still
  // queued then are dropped and counted, and a writer stuck in the destination is left behind
  // (it owns what it uses). Returns whether everything was written. Lines written after Close
  // are dropped and counted.
  bool Close(Duration limit);
  // Lines dropped so far.
  uint64_t Dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread writer_;
};

// Standard output behind a QueuedOutput.
std::shared_ptr<QueuedOutput> StdoutOutput();

// Handed back by Logger::Begin: the stored pending row of a call (none when nothing was stored).
struct Pending {
  int64_t RowID = 0;
};

class Logger {
 public:
  using Observer = std::function<void(const Entry&)>;

  static std::shared_ptr<Logger> New(std::shared_ptr<Output> out);

  Logger& WithStore(std::shared_ptr<Store> store);
  Logger& WithObserver(Observer fn);
  // Fail closed: every call stores its entry before it runs, and a call whose entry cannot be
  // stored is refused (Begin fails).
  Logger& WithFailClosed(bool on);
  bool FailClosed() const { return failClosed_; }

  // Before a call runs: stores its entry with the verdict "pending" (timestamp set, duration and
  // row count zero) when the call changes data (mutation) or the logger fails closed, and returns
  // the row for Log to complete. Fails only when failing closed and the entry could not be
  // stored; otherwise a store failure is logged and the call goes on without a pending row.
  Result<Pending> Begin(const Entry& entry, bool mutation);

  // Records one entry: the JSON line, the store row (completing the pending row when given), the
  // observers. Never fails.
  void Log(const Entry& entry, const Pending& pending = {});

 private:
  explicit Logger(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  void storeResult(const Status& st);

  std::mutex mu_;
  std::shared_ptr<Output> out_;  // writes guarded by mu_
  std::shared_ptr<Store> store_;
  std::vector<Observer> observers_;  // guarded by mu_
  bool failClosed_ = false;
  std::unique_ptr<FailureBurst> storeFailures_;  // with the store
};

}  // namespace velmo::audit
