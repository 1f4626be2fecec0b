/*
 * Turns finished and starting calls into audit records. Begin may store a pending row before a
 * call runs and hands back its row id; Log then writes the JSON line, completes that row or
 * inserts a new one, and calls the observers. The outcome of both kinds of store write goes
 * through storeResult, so they share one failure burst. The With... setters for the store and for
 * failing closed take no lock, so they belong before the first call.
 */
#include "audit/audit.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <random>

#include "audit/store.h"
#include "base/log.h"

namespace velmo::audit {

std::string NewRequestID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator could not be seeded: the system's random source serves instead.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: the byte 0x2f gives '2' and then 'f', so 16 bytes make 32 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

nlohmann::ordered_json ToJSON(const Entry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = formatRFC3339(e.Timestamp);
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
  if (!e.ConnectorID.empty()) j["connector_id"] = e.ConnectorID;
  j["tool"] = e.Tool;
  if (!e.Table.empty()) j["table"] = e.Table;
  // Params that are set but hold a JSON null are left out just like unset ones.
  if (e.Params && !e.Params->is_null()) j["params"] = *e.Params;
  j["verdict"] = e.Verdict;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (!e.BlockedReason.empty()) j["blocked_reason"] = e.BlockedReason;
  j["duration_ms"] = e.DurationMS;
  if (e.RowCount != 0) j["row_count"] = e.RowCount;
  if (!e.ClientName.empty()) j["client_name"] = e.ClientName;
  if (!e.ClientVersion.empty()) j["client_version"] = e.ClientVersion;
  if (!e.Identity.empty()) j["identity"] = e.Identity;
  return j;
}

nlohmann::ordered_json ToJSON(const Summary& s) {
  auto counts = [](const std::map<std::string, int64_t>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  return {{"pending_rows", s.PendingRows},
          {"by_tool", counts(s.ByTool)},
          {"by_verdict", counts(s.ByVerdict)},
          {"by_day", counts(s.ByDay)},
          {"by_identity", counts(s.ByIdentity)}};
}

std::shared_ptr<Logger> Logger::New(std::shared_ptr<Output> out) {
  return std::shared_ptr<Logger>(new Logger(std::move(out)));
}

Logger& Logger::WithStore(std::shared_ptr<Store> store) {
  store_ = std::move(store);
  // The burst names the store's path, so it is replaced together with the store; a null store
  // leaves none, and storeResult then does nothing.
  storeFailures_.reset();
  if (store_)
    storeFailures_ = std::make_unique<FailureBurst>(
        FailureBurst::Messages{log::Level::kError, "audit store insert failed",
                               "audit store writing again after failures", "path", store_->Path()});
  return *this;
}

Logger& Logger::WithObserver(Observer fn) {
  if (!fn) return *this;
  MutexLock lock(mu_);
  observers_.push_back(std::move(fn));
  return *this;
}

Logger& Logger::WithFailClosed(bool on) {
  failClosed_ = on;
  return *this;
}

void Logger::storeResult(const Status& st) {
  if (!storeFailures_) return;
  if (st) {
    storeFailures_->Succeeded();
  } else {
    storeFailures_->Failed(st.error().message());
  }
}

Result<Pending> Logger::Begin(const Entry& entry, bool mutation) {
  // A row id of 0 means that no row is pending, which tells Log to insert.
  if (!mutation && !failClosed_) return Pending{};
  if (!store_) {
    if (failClosed_) return Fail("audit entry could not be stored: no audit store is configured");
    return Pending{};
  }
  Entry e = entry;
  if (e.Timestamp == Time{}) e.Timestamp = now();
  if (e.RequestID.empty()) e.RequestID = NewRequestID();
  // Overrides whatever outcome the caller's entry carries, as the call has not run yet.
  e.Verdict = kPending;
  e.DurationMS = 0;
  e.RowCount = 0;
  auto id = store_->InsertPending(Context::Background(), e);
  storeResult(id ? Status{} : Status(Fail(id.error())));
  if (id) return Pending{*id};
  if (failClosed_) return Fail(id.error().Wrap("audit entry could not be stored"));
  return Pending{};
}

void Logger::Log(const Entry& entry, const Pending& pending) {
  // The line, the row and the observers share this copy, so all three see the same timestamp and
  // request id.
  Entry e = entry;
  if (e.Timestamp == Time{}) e.Timestamp = now();
  if (e.RequestID.empty()) e.RequestID = NewRequestID();

  // Text that is not UTF-8 (a database's error message in another encoding) is written with
  // U+FFFD in place of the bad bytes rather than losing the line.
  std::string line = ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  if (!line.empty() && out_) {
    MutexLock lock(mu_);
    writeLine(line);
  }

  if (store_) {
    auto ctx = Context::Background();
    // After a Begin that stored nothing the row id is 0, so the entry is inserted whole.
    storeResult(pending.RowID != 0 ? store_->Complete(ctx, pending.RowID, e) : store_->Insert(ctx, e));
  }

  std::vector<Observer> observers;
  {
    MutexLock lock(mu_);
    // Copied under the lock and called outside it, so a slow observer does not hold up other
    // threads' lines.
    observers = observers_;
  }
  for (const auto& fn : observers) fn(e);
}

}  // namespace velmo::audit
