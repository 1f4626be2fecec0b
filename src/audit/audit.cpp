#include "audit/audit.h"

#include <cstdio>

#include "base/log.h"

namespace velmo::audit {

nlohmann::ordered_json ToJSON(const Entry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = formatRFC3339(e.Timestamp);
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
  if (!e.ConnectorID.empty()) j["connector_id"] = e.ConnectorID;
  j["tool"] = e.Tool;
  if (!e.Table.empty()) j["table"] = e.Table;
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

namespace {

class StdoutWriter : public Output {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

std::shared_ptr<Output> StdoutOutput() { return std::make_shared<StdoutWriter>(); }

std::shared_ptr<Logger> Logger::New(std::shared_ptr<Output> out) {
  return std::shared_ptr<Logger>(new Logger(std::move(out)));
}

Logger& Logger::WithStore(std::shared_ptr<Store> store) {
  store_ = std::move(store);
  return *this;
}

Logger& Logger::WithObserver(Observer fn) {
  if (!fn) return *this;
  std::lock_guard<std::mutex> lock(mu_);
  observers_.push_back(std::move(fn));
  return *this;
}

void Logger::Log(const Entry& entry) {
  Entry e = entry;
  if (e.Timestamp == Time{}) e.Timestamp = now();

  std::string line;
  try {
    line = ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    line.push_back('\n');
  } catch (const nlohmann::json::exception&) {
    line.clear();  // an entry that cannot be encoded still reaches the store and observers
  }
  if (!line.empty() && out_) {
    std::lock_guard<std::mutex> lock(mu_);
    out_->Write(line);
  }

  if (store_) {
    if (auto st = store_->Insert(Context::Background(), e); !st) {
      log::Error("audit store insert failed", {{"error", st.error()}});
    }
  }

  std::vector<Observer> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observers = observers_;
  }
  for (const auto& fn : observers) fn(e);
}

}  // namespace velmo::audit
