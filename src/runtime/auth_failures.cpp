#include "runtime/auth_failures.h"

namespace velmo::runtime {

std::string SourceAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // The listener writes "address:port" whatever the family, so the port follows the last colon.
  size_t colon = remote.rfind(':');
  std::string_view address = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  // An IPv4 peer of a dual-stack socket is an IPv4 address.
  if (address.starts_with("::ffff:") && address.find('.') != std::string_view::npos) address.remove_prefix(7);
  return std::string(address);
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
