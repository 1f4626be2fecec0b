// HTTP header lists with case-insensitive lookup, kept in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every value of name with one value.
  void Set(std::string name, std::string value);
  // The first value of the header, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // names as given
};

}  // namespace velmo
