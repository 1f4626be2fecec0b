/*
 * Turns successive readings of the kernel's CPU counters into a usage percentage. Sample reads
 * /proc/stat, parseProcStat reduces the text to two sums, and cpuPercent compares them with the
 * reading kept from the previous call.
 */
#include "reports/host_cpu.h"

#include <fstream>
#include <sstream>
#include <string>

namespace velmo::reports {

std::optional<CPUTimes> parseProcStat(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The trailing space keeps out per-processor lines such as "cpu0 ...".
    if (!line.starts_with("cpu ")) continue;
    std::istringstream in{std::string(line.substr(4))};
    // user nice system idle iowait irq softirq steal guest guest_nice
    uint64_t v[10] = {};
    int n = 0;
    while (n < 10 && in >> v[n]) ++n;
    if (n < 4) return std::nullopt;
    CPUTimes t;
    for (int i = 0; i < std::min(n, 8); ++i) t.Total += v[i];
    // Fields 3 and 4 are idle and iowait; a four-field line has no iowait to subtract.
    t.Busy = t.Total - v[3] - (n > 4 ? v[4] : 0);
    return t;
  }
  return std::nullopt;
}

double cpuPercent(const CPUTimes& before, const CPUTimes& after) {
  // Tested before subtracting: the counters are unsigned, so a step back would wrap to a huge
  // number.
  if (after.Total <= before.Total || after.Busy < before.Busy) return 0;
  double pct = 100.0 * static_cast<double>(after.Busy - before.Busy) / static_cast<double>(after.Total - before.Total);
  return std::min(100.0, pct);
}

double HostCPUSampler::Sample() {
  std::ifstream in("/proc/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  auto cur = parseProcStat(ss.str());
  if (!cur) return 0;
  // Comparing with prev_ and replacing it must happen under one lock, or two callers could measure
  // from the same reading.
  std::lock_guard<std::mutex> lock(mu_);
  double pct = cpuPercent(prev_, *cur);
  prev_ = *cur;
  return pct;
}

}  // namespace velmo::reports
