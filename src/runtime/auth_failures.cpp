#include "runtime/auth_failures.h"

namespace velmo::runtime {

std::string SourceAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

AuthFailures::AuthFailures(metrics::Registry& registry)
    : total_(&registry
                  .NewCounter("velmo_auth_failures_total",
                              "Requests refused because their bearer token was missing, invalid or not allowed.")
                  .With({})) {}

void AuthFailures::Refused(std::string_view remote, std::string_view reason) {
  total_->Inc();
  std::string source = SourceAddress(remote);
  log_.Write(source, log::Level::kWarn, "authentication refused",
             {{"source", source}, {"reason", std::string(reason.substr(0, reason.find('\n')).substr(0, 200))}});
}

}  // namespace velmo::runtime
