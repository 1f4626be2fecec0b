#include "runtime/auth_failures.h"

#include "base/log.h"

namespace velmo::runtime {
namespace {

constexpr auto kLogEvery = std::chrono::seconds(1);
// Sources remembered at most; beyond, the quiet ones are forgotten (their next refusal is logged).
constexpr size_t kMaxSources = 10000;

}  // namespace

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

AuthFailures::~AuthFailures() {
  MutexLock lock(mu_);
  for (const auto& [source, s] : sources_)
    if (s.unlogged > 0) log::Warn("authentication refused", {{"source", source}, {"refused", s.unlogged}});
}

void AuthFailures::Refused(std::string_view remote, std::string_view reason) { Refused(remote, reason, Clock::now()); }

void AuthFailures::Refused(std::string_view remote, std::string_view reason, Clock::time_point now) {
  total_->Inc();
  std::string source = SourceAddress(remote);
  uint64_t count = 0;
  {
    MutexLock lock(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
      if (sources_.size() >= kMaxSources) {
        for (auto s = sources_.begin(); s != sources_.end();) {
          if (now - s->second.logged < kLogEvery) {
            ++s;
            continue;
          }
          if (s->second.unlogged > 0)
            log::Warn("authentication refused", {{"source", s->first}, {"refused", s->second.unlogged}});
          s = sources_.erase(s);
        }
      }
      it = sources_.emplace(source, Source{}).first;
    }
    ++it->second.unlogged;
    if (it->second.logged != Clock::time_point{} && now - it->second.logged < kLogEvery) return;
    count = it->second.unlogged;
    it->second.unlogged = 0;
    it->second.logged = now;
  }
  log::Warn("authentication refused",
            {{"source", source}, {"refused", count}, {"reason", std::string(reason.substr(0, 200))}});
}

}  // namespace velmo::runtime
