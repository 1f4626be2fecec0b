// The host's overall CPU use, from the counters of the "cpu" line of /proc/stat.
//
// Thread-safety: HostCPUSampler::Sample may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace velmo::reports {

struct CPUTimes {
  uint64_t Busy = 0;   // every counter but idle and iowait
  uint64_t Total = 0;  // every counter (guest time is already inside user and nice)
};

// The aggregate "cpu" line; nothing when the text has none.
std::optional<CPUTimes> parseProcStat(std::string_view text);

// Busy share of the time between two samples, in percent (0 when no time passed).
double cpuPercent(const CPUTimes& before, const CPUTimes& after);

// Remembers the previous sample: each call reports the use since the previous call (the first
// since boot). 0 when /proc/stat cannot be read.
class HostCPUSampler {
 public:
  double Sample();

 private:
  std::mutex mu_;
  CPUTimes prev_;  // guarded by mu_; zero before the first sample
};

}  // namespace velmo::reports
