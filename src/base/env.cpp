#include "base/env.h"

#include <cstdlib>

namespace velmo {
namespace {

bool isSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the name after a '$' in s (s is not empty). Returns the name and how many bytes of s it
// consumed; an empty name with a positive width means bad syntax whose bytes are dropped.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // unclosed "${"
  }
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string expandEnv(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = shellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: the consumed characters disappear
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out += lookup(name);
    }
    j += width;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::string expandEnv(std::string_view text) {
  return expandEnv(text, [](std::string_view name) { return getEnv(std::string(name)).value_or(""); });
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace velmo
