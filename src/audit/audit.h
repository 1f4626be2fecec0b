// The audit trail: one Entry per tool call, written as a JSON line, stored in the local SQLite
// audit store (when configured) and handed to observers.
//
// Thread-safety: Logger::Log may be called from any number of threads. Store operations are
// serialised on the store's single connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "sqlitedb/sqlitedb.h"

namespace velmo::audit {

// Outcome of a call: "allowed", "blocked" or "error".
using Verdict = std::string;
inline constexpr const char* kAllowed = "allowed";
inline constexpr const char* kBlocked = "blocked";
inline constexpr const char* kError = "error";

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

  Status Close();
  Status Insert(const Context& ctx, const Entry& e);
  Status InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention);
  // Payloads stored at or after since, oldest first, each as raw JSON text.
  Result<std::vector<std::string>> RuntimeReportsSince(const Context& ctx, Time since);
  Result<std::vector<storedEntry>> unshipped(const Context& ctx, int64_t limit);
  Status deleteEntries(const Context& ctx, const std::vector<int64_t>& ids);
  // On error, the summary filled so far comes with the error.
  std::pair<Summary, Status> GetSummary(const Context& ctx);
  Result<std::vector<Entry>> Recent(const Context& ctx, int64_t limit);

 private:
  explicit Store(std::unique_ptr<sqlitedb::Database> db);
  Result<std::vector<storedEntry>> readEntries(const Context& ctx, const std::string& sql, int64_t limit, bool withID,
                                               const char* queryContext);

  // Inserts of concurrent callers are committed together (group commit): the first caller to
  // find no write in progress writes every queued entry in one transaction while the others
  // wait for theirs, so the commit's sync is shared instead of taken once per entry.
  struct pendingInsert {
    std::vector<sqlitedb::Param> params;
    Status result;
    bool done = false;  // guarded by queueMu_
  };
  void writeBatch(const std::vector<pendingInsert*>& batch);
  Status insertRow(const std::vector<sqlitedb::Param>& params);  // with mu_ held

  std::mutex mu_;
  std::unique_ptr<sqlitedb::Database> db_;     // guarded by mu_; null after Close
  std::optional<sqlitedb::Statement> insert_;  // the prepared entry insert; guarded by mu_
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

// An Output that writes to standard output.
std::shared_ptr<Output> StdoutOutput();

class Logger {
 public:
  using Observer = std::function<void(const Entry&)>;

  static std::shared_ptr<Logger> New(std::shared_ptr<Output> out);

  Logger& WithStore(std::shared_ptr<Store> store);
  Logger& WithObserver(Observer fn);

  // Records one entry: the JSON line, the store row, the observers. Never fails.
  void Log(const Entry& entry);

 private:
  explicit Logger(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  std::mutex mu_;
  std::shared_ptr<Output> out_;  // writes guarded by mu_
  std::shared_ptr<Store> store_;
  std::vector<Observer> observers_;  // guarded by mu_
};

}  // namespace velmo::audit
