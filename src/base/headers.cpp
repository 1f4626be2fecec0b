/*
 * Stores header fields as name and value pairs in one list and finds them by scanning it, ignoring
 * case. Repeated names keep their own entries until Set collapses them.
 */
#include "base/headers.h"

#include <strings.h>

namespace velmo {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size test comes first, so a prefix such as "Host" does not match "Hostname".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Erasing must come before Add, which moves name away.
  std::erase_if(entries_, [&](const auto& e) { return sameName(e.first, name); });
  Add(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (sameName(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_)
    if (sameName(e.first, name)) return true;
  return false;
}

}  // namespace velmo
