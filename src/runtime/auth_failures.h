// Refused authentications: counted on /metrics and logged at most once per second per source
// address, repeats folded into a count, so that a client hammering the server with bad tokens can
// be seen without flooding the log.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "metrics/metrics.h"

namespace velmo::runtime {

// Thread-safe.
class AuthFailures {
 public:
  explicit AuthFailures(metrics::Registry& registry);

  // One refused request from remote ("address:port" or "[v6]:port"), with the refusal's text.
  void Refused(std::string_view remote, std::string_view reason);

 private:
  metrics::Counter* total_;
  log::Throttle log_;
};

// The address part of a remote endpoint: "10.0.0.1:5000" -> "10.0.0.1", "[::1]:5000" -> "::1",
// "::ffff:10.0.0.1:5000" -> "10.0.0.1".
std::string SourceAddress(std::string_view remote);

}  // namespace velmo::runtime
