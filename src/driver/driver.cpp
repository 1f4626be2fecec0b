/*
 * Provides engine-independent helpers: one picks the supplying column for duplicate result names,
 * another marks errors as an unreachable database. The registry maps driver names to factories
 * under a mutex, and New runs the factory that the configuration names.
 */
#include "driver/driver.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::driver {

std::vector<std::pair<std::string, size_t>> RowKeys(const std::vector<std::string>& columns) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) keys.emplace_back(columns[i], i);
  // Stable sort keeps equal names in column order; the last of each run wins.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, size_t>> out;
  for (auto& k : keys) {
    if (!out.empty() && out.back().first == k.first) {
      // Indexes rise within a run, so overwriting leaves the highest: {"b", "a", "a"} sorts to
      // (a,1), (a,2), (b,0) and yields (a,2), (b,0).
      out.back().second = k.second;
    } else {
      out.push_back(std::move(k));
    }
  }
  return out;
}

Error Unavailable(const Error& e) {
  if (e.kind() == ErrorKind::kDeadlineExceeded || e.kind() == ErrorKind::kCanceled) return e;
  return Error(e.message(), ErrorKind::kUnavailable);
}

void Registry::Register(std::string name, Factory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  factories_[std::move(name)] = std::move(factory);
}

Result<std::unique_ptr<Driver>> Registry::New(const config::Database& database, const Context& ctx) const {
  Factory f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = factories_.find(database.Driver);
    if (it == factories_.end()) return Fail("no driver registered for {}", quote(database.Driver));
    // The factory is copied so that it runs after the lock is released; a slow connect then blocks
    // no other registry call.
    f = it->second;
  }
  return f(database, ctx);
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace velmo::driver
