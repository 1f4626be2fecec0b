// Refused authentications: counted on /metrics and logged at most once per second per source
// address, with how many were refused since the last line, so that a client hammering the server
// with bad tokens can be seen without flooding the log.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "metrics/metrics.h"

namespace velmo::runtime {

// Thread-safe.
class AuthFailures {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AuthFailures(metrics::Registry& registry);
  // Logs the refusals not yet in a line, so none goes unlogged.
  ~AuthFailures();

  // One refused request from remote ("address:port" or "[v6]:port"), with the refusal's text.
  void Refused(std::string_view remote, std::string_view reason) EXCLUDES(mu_);
  // The same with the time given (for tests).
  void Refused(std::string_view remote, std::string_view reason, Clock::time_point now) EXCLUDES(mu_);

 private:
  struct Source {
    Clock::time_point logged{};
    uint64_t unlogged = 0;  // refusals since the last line
  };
  metrics::Counter* total_;
  Mutex mu_;
  std::map<std::string, Source, std::less<>> sources_ GUARDED_BY(mu_);
};

// The address part of a remote endpoint: "10.0.0.1:5000" -> "10.0.0.1", "[::1]:5000" -> "::1".
std::string SourceAddress(std::string_view remote);

}  // namespace velmo::runtime
