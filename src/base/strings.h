// Text helpers shared by every module: Go-style %q and %v renderings, case and trimming.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Renders s as a double-quoted literal with backslash escapes (\" \\ \n \t \r, \xNN for other
// control bytes and invalid UTF-8, \u/\U for non-printable code points), like Go's %q.
std::string quote(std::string_view s);

// Renders a list as its elements in square brackets separated by blanks: [a b c].
template <typename Range>
std::string list(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string_view trimSpace(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// Number of Unicode code points in UTF-8 text; invalid bytes count one each. Used for
// fixed-width columns, which count characters, not bytes.
size_t runeCount(std::string_view s);

// Left-aligns s in a field of `width` characters (not bytes); longer text is not cut.
std::string padRight(std::string_view s, size_t width);

}  // namespace velmo
