// Environment helpers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Replaces $NAME and ${NAME} references in text with the values that lookup returns (nothing
// for an unset name). $ followed by one of * # $ @ ! ? - or a digit names that single character;
// a $ at the end or before any other character stays; "${}" is removed; an unclosed "${" loses
// those two characters.
std::string expandEnv(std::string_view text, const std::function<std::string(std::string_view)>& lookup);

// expandEnv with the process environment.
std::string expandEnv(std::string_view text);

// The value of an environment variable, or nothing when unset.
std::optional<std::string> getEnv(const std::string& name);

}  // namespace velmo
