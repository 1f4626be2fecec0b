// The audit trail: one Entry per tool call, written as a JSON line, stored in the local SQLite
// audit store (when configured) and handed to observers.
//
// Calls that change data store their entry as "pending" before they run and complete the same
// row afterwards, so a crash in between leaves a pending row rather than no row. With fail
// closed, every call does so and a call whose entry cannot be stored is refused.
//
// Thread-safety: Logger::Log may be called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/burst.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timeutil.h"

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
  // The call's X-Velmo-Request-ID when its client sent one, else one of NewRequestID: every
  // stored, written and shipped entry has one, and receivers drop repeats by it.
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

// A request id for a call whose client sent none: 128 random bits as 32 lower-case hex digits.
std::string NewRequestID();

// The JSON form: keys in fixed order, empty optional fields left out.
nlohmann::ordered_json ToJSON(const Entry& e);

class Store;  // audit/store.h

// Receives the JSON lines of the logger (standard output, the rotating log file, or both).
class Output {
 public:
  virtual ~Output() = default;
  // Writes one line (the text already ends with a line break). Failures are the output's own.
  virtual void Write(std::string_view line) = 0;
  // Writes several lines in order, counting each one down from left once it is wholly written.
  // By default one Write per line; a file descriptor takes them in one system call.
  virtual void WriteLines(const std::deque<std::string>& lines, std::atomic<size_t>& left) {
    for (const auto& l : lines) {
      Write(l);
      --left;
    }
  }
  // Whether a write returns at once whatever the reader does (a regular file, /dev/null).
  virtual bool NeverBlocks() const { return false; }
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

  // Begin and Log give an entry without a request id one of NewRequestID; a caller that wants
  // the pending row and the completed entry to carry the same id sets it first.
  //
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
  // Lines reach the output one at a time.
  void writeLine(std::string_view line) REQUIRES(mu_) { out_->Write(line); }

  Mutex mu_;
  const std::shared_ptr<Output> out_;  // written through writeLine only
  std::shared_ptr<Store> store_;       // set before the first call
  std::vector<Observer> observers_ GUARDED_BY(mu_);
  bool failClosed_ = false;
  std::unique_ptr<FailureBurst> storeFailures_;  // with the store
};

}  // namespace velmo::audit
