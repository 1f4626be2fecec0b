/*
 * Answers /ingest by checking a batch and adding to the counters, and /stats by reporting them. A
 * batch is checked as a whole before Stats::record runs, so a refused one leaves both counters
 * unchanged. The handler owns its Stats through the captured shared_ptr; copies of one handler
 * therefore share the counters, which live as long as the last copy.
 */
#include "collector/collector.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace velmo::collector {
namespace {

// The fields of an audit entry and the JSON type each must have.
struct Field {
  const char* name;
  // True asks for an integer, false for a string.
  bool number;
};
constexpr Field kFields[] = {
    {"timestamp", false},  {"request_id", false}, {"connector_id", false}, {"tool", false},
    {"table", false},      {"verdict", false},    {"message", false},      {"blocked_reason", false},
    {"duration_ms", true}, {"row_count", true},   {"client_name", false},  {"client_version", false},
    {"identity", false},
};

// Checks that body is a JSON array of audit entries; returns the number of entries.
Result<int64_t> decodeBatch(const std::string& body) {
  // Comes before the parse, so a body refused here is not built into a document.
  if (auto st = CheckJSONDepth(body); !st) return Fail(st.error());
  // The last argument turns exceptions off; bad text yields a discarded value instead.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("not valid JSON");
  if (!doc.is_array()) return Fail("want a JSON array of audit entries, got a JSON {}", doc.type_name());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    if (!e.is_object()) return Fail("entry {}: want a JSON object, got a JSON {}", i, e.type_name());
    for (const auto& f : kFields) {
      auto it = e.find(f.name);
      // Missing and null fields pass, and keys outside kFields are not looked at, so {} is a valid
      // entry.
      if (it == e.end() || it->is_null()) continue;
      // A number written as 3.0 is refused too: the parser reads it as floating point.
      if (f.number ? !it->is_number_integer() : !it->is_string())
        return Fail("entry {}: {} must be {}", i, f.name, f.number ? "an integer" : "a string");
    }
  }
  return static_cast<int64_t>(doc.size());
}

}  // namespace

void Stats::record(int64_t entries) {
  std::lock_guard<std::mutex> lock(mu_);
  ++batchesReceived_;
  entriesReceived_ += entries;
}

Counts Stats::snapshot() const {
  // Both counters are read under one lock, so they belong to the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  return {batchesReceived_, entriesReceived_};
}

http::Handler NewHandler() {
  auto stats = std::make_shared<Stats>();
  return [stats](http::Request& req) -> http::Response {
    if (req.Path == "/ingest") {
      if (req.Method != "POST") return http::Response::Text(405, "method not allowed");
      auto n = decodeBatch(req.Body);
      if (!n) return http::Response::Text(400, "invalid batch: " + n.error().message());
      stats->record(*n);
      log::Info("collector received batch", {{"entries", *n}});
      http::Response r;
      r.Status = 202;
      return r;
    }
    // The method is not checked here, unlike for /ingest.
    if (req.Path == "/stats") {
      auto c = stats->snapshot();
      return http::Response::JSON(
          200, fmt::format("{{\"batches_received\":{},\"entries_received\":{}}}\n", c.Batches, c.Entries));
    }
    return http::Response::Text(404, "404 page not found");
  };
}

}  // namespace velmo::collector
