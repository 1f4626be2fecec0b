#include "cloudapi/raw_json.h"

#include <nlohmann/json.hpp>

namespace velmo::cloudapi {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// End of the string literal that starts at i (the opening quote).
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// End of the value that starts at i. Brackets inside strings are skipped; the text is valid
// JSON, so counting brackets finds the end of a container.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

Error malformed() { return Error("malformed JSON text"); }

// Walks the entries of a container whose opening bracket is at the start of text; fn gets the
// position of each entry.
template <typename Fn>
Status walk(std::string_view text, char open, char close, Fn fn) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return Fail(malformed());
  i = skipSpace(text, i + 1);
  if (i < text.size() && text[i] == close) return {};
  while (i < text.size()) {
    auto next = fn(i);
    if (!next) return Fail(next.error());
    i = skipSpace(text, *next);
    if (i >= text.size()) break;
    if (text[i] == close) return {};
    if (text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  return Fail(malformed());
}

}  // namespace

Result<std::vector<RawMember>> rawMembers(std::string_view text) {
  std::vector<RawMember> out;
  auto st = walk(text, '{', '}', [&](size_t i) -> Result<size_t> {
    size_t keyEnd = text[i] == '"' ? stringEnd(text, i) : std::string_view::npos;
    if (keyEnd == std::string_view::npos) return Fail(malformed());
    RawMember m;
    try {
      m.Key = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    } catch (const std::exception&) {
      return Fail(malformed());
    }
    size_t colon = skipSpace(text, keyEnd);
    if (colon >= text.size() || text[colon] != ':') return Fail(malformed());
    size_t start = skipSpace(text, colon + 1);
    size_t end = valueEnd(text, start);
    if (end == std::string_view::npos) return Fail(malformed());
    m.Value = text.substr(start, end - start);
    out.push_back(std::move(m));
    return end;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<std::string_view>> rawElements(std::string_view text) {
  std::vector<std::string_view> out;
  auto st = walk(text, '[', ']', [&](size_t i) -> Result<size_t> {
    size_t end = valueEnd(text, i);
    if (end == std::string_view::npos) return Fail(malformed());
    out.push_back(text.substr(i, end - i));
    return end;
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace velmo::cloudapi
