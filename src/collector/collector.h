// A stand-alone destination for audit batches, for trying shipping out: it accepts batches,
// counts them and reports the counts. It stores nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include "http/server.h"

namespace velmo::collector {

struct Counts {
  int64_t Batches = 0;
  int64_t Entries = 0;
};

class Stats {
 public:
  void record(int64_t entries);
  Counts snapshot() const;

 private:
  mutable std::mutex mu_;
  int64_t batchesReceived_ = 0;  // guarded by mu_
  int64_t entriesReceived_ = 0;  // guarded by mu_
};

// POST /ingest takes a JSON array of audit entries (202, empty body); GET /stats answers
// {"batches_received":N,"entries_received":M}. Each handler has counters of its own.
http::Handler NewHandler();

}  // namespace velmo::collector
