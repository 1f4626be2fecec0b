#include "config/yaml_decode.h"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <system_error>

#include "base/strings.h"

namespace velmo::config::yamlutil {
namespace {

bool isQuoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return quote(node.Scalar());
    default:
      return "null";
  }
}

// The offset of the first byte that does not belong to well-formed UTF-8 (no overlong forms,
// surrogates or code points past U+10FFFF), or npos.
size_t invalidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::string_view::npos;
}

// Receives parser events and keeps only the position of the last one.
class LastMark : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { mark_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { mark_ = mark; }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { mark_ = mark; }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    mark_ = mark;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    mark_ = mark;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    mark_ = mark;
  }
  void OnMapEnd() override {}
  const YAML::Mark& mark() const { return mark_; }

 private:
  YAML::Mark mark_ = YAML::Mark::null_mark();
};

// Reads every document of the stream, throwing on a syntax error. Each real document consumes
// input, so more documents than bytes means the parser is stuck on a token it cannot read.
Status checkStream(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  LastMark events;
  for (size_t docs = 0; parser.HandleNextDocument(events);) {
    if (++docs > text.size() + 1) {
      int line = events.mark().is_null() ? 1 : events.mark().line + 1;
      return Fail("line {}: malformed YAML: the parser cannot continue here", line);
    }
  }
  return {};
}

Error parseError(const YAML::Exception& e) {
  int line = e.mark.is_null() ? 0 : e.mark.line + 1;
  if (line > 0) return Error(fmt::format("line {}: {}", line, e.msg));
  return Error(e.msg);
}

Status checkStreamNoThrow(const std::string& text) {
  try {
    return checkStream(text);
  } catch (const YAML::Exception& e) {
    return Fail(parseError(e));
  }
}

// The first document of the stream; a null node when there is none.
Result<YAML::Node> loadFirstDocument(const std::string& text) {
  try {
    YAML::Node doc = YAML::Load(text);
    if (!doc.IsDefined()) return YAML::Node(YAML::NodeType::Null);
    return doc;
  } catch (const YAML::Exception& e) {
    return Fail(parseError(e));
  }
}

// From this size on the stream check runs on a thread of its own.
constexpr size_t kParallelCheckBytes = 256 * 1024;

}  // namespace

Result<YAML::Node> ParseDocument(const std::string& text) {
  auto doc = ParseOptionalDocument(text);
  if (doc && IsNullNode(*doc)) return Fail("the document is empty");
  return doc;
}

Result<YAML::Node> ParseOptionalDocument(const std::string& text) {
  // Not YAML::LoadAll: on some malformed streams (a stray "," or a tag before a flow
  // separator) its parser returns an empty document without consuming anything, and LoadAll
  // collects those forever, growing without bound. The first document is loaded on its own;
  // the rest of the stream is still read so that a syntax error anywhere is reported.
  // YAML text is Unicode; the parser passes stray bytes through, and the emitter would write
  // them back as other characters, renaming what they belong to.
  if (auto bad = std::find_if(text.begin(), text.end(),
                              [](char c) {
                                auto u = static_cast<unsigned char>(c);
                                return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
                              });
      bad != text.end()) {
    auto line = std::count(text.begin(), bad, '\n') + 1;
    return Fail(
        "line {}: control character 0x{:02X} is not allowed in YAML (inside double quotes, write it as an "
        "escape such as \\x07)",
        line, static_cast<unsigned char>(*bad));
  }
  if (size_t bad = invalidUTF8(text); bad != std::string_view::npos) {
    auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n') + 1;
    return Fail("line {}: invalid UTF-8 (byte 0x{:02X})", line, static_cast<unsigned char>(text[bad]));
  }
  // Both passes read the whole text; a large document (a policy of thousands of tables) has
  // them run side by side. The first document's error is reported before the stream's.
  std::future<Status> checked;
  if (text.size() >= kParallelCheckBytes) {
    try {
      checked = std::async(std::launch::async, checkStreamNoThrow, std::cref(text));
    } catch (const std::system_error&) {
      // no thread to spare: the check runs after the load
    }
  }
  auto doc = loadFirstDocument(text);
  if (!doc) return Fail(doc.error());  // a running check is waited for by its future
  Status stream = checked.valid() ? checked.get() : checkStreamNoThrow(text);
  if (!stream) return Fail(stream.error());
  return std::move(*doc);
}

Error At(const YAML::Node& node, std::string_view what) {
  auto mark = node.Mark();
  if (mark.is_null()) return Error(std::string(what));
  return Error(fmt::format("line {}: {}", mark.line + 1, what));
}

bool IsNullNode(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

Status ToString(const YAML::Node& node, std::string_view key, std::string& out) {
  if (IsNullNode(node)) {
    out.clear();
    return {};
  }
  if (!node.IsScalar())
    return Fail(At(node, fmt::format("cannot decode {} into text for key {}", kindName(node), key)));
  out = node.Scalar();
  return {};
}

Status ToInt(const YAML::Node& node, std::string_view key, int64_t& out) {
  if (IsNullNode(node)) {
    out = 0;
    return {};
  }
  auto bad = [&] {
    return Fail(At(node, fmt::format("cannot decode {} into an integer for key {}", kindName(node), key)));
  };
  if (!node.IsScalar() || isQuoted(node)) return bad();
  std::string s = node.Scalar();
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  bool neg = false;
  std::string_view v = digits;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("0x") || v.starts_with("0X")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  }
  if (v.empty()) return bad();
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec != std::errc() || p != v.data() + v.size()) return bad();
  if (n > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return bad();
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return {};
}

Status ToBool(const YAML::Node& node, std::string_view key, bool& out) {
  if (IsNullNode(node)) {
    out = false;
    return {};
  }
  if (node.IsScalar() && !isQuoted(node)) {
    static const std::set<std::string> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                "on",   "On",   "ON",   "y",   "Y"};
    static const std::set<std::string> kFalse = {"false", "False", "FALSE", "no", "No", "NO",
                                                 "off",   "Off",   "OFF",   "n",  "N"};
    if (kTrue.contains(node.Scalar())) {
      out = true;
      return {};
    }
    if (kFalse.contains(node.Scalar())) {
      out = false;
      return {};
    }
  }
  return Fail(At(node, fmt::format("cannot decode {} into a boolean for key {}", kindName(node), key)));
}

Status ToDuration(const YAML::Node& node, std::string_view key, Duration& out) {
  if (IsNullNode(node)) {
    out = Duration(0);
    return {};
  }
  if (!node.IsScalar())
    return Fail(At(node, fmt::format("cannot decode {} into a duration for key {}", kindName(node), key)));
  auto d = parseDuration(node.Scalar());
  if (!d) return Fail(At(node, fmt::format("invalid duration for key {}: {}", key, d.error().message())));
  out = *d;
  return {};
}

Status ToStringList(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  if (IsNullNode(node)) return {};
  if (!node.IsSequence())
    return Fail(At(node, fmt::format("cannot decode {} into a list for key {}", kindName(node), key)));
  for (const auto& item : node) {
    std::string s;
    if (auto st = ToString(item, key, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Status ToStringMap(const YAML::Node& node, std::string_view key, std::map<std::string, std::string>& out) {
  out.clear();
  if (IsNullNode(node)) return {};
  if (!node.IsMap())
    return Fail(At(node, fmt::format("cannot decode {} into a mapping for key {}", kindName(node), key)));
  for (const auto& kv : node) {
    std::string k, v;
    if (auto st = ToString(kv.first, key, k); !st) return st;
    if (auto st = ToString(kv.second, fmt::format("{}.{}", key, k), v); !st) return st;
    out[k] = std::move(v);
  }
  return {};
}

Status DecodeMap(const YAML::Node& node, std::string_view section, bool strict,
                 const std::map<std::string, FieldDecoder, std::less<>>& fields) {
  if (IsNullNode(node)) return {};
  if (!node.IsMap()) {
    std::string where = section.empty() ? "the document" : fmt::format("section {}", section);
    return Fail(At(node, fmt::format("cannot decode {} into {}: expected a mapping", kindName(node), where)));
  }
  std::set<std::string> seen;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return Fail(At(kv.first, "mapping keys must be text"));
    const std::string& key = kv.first.Scalar();
    if (!seen.insert(key).second) return Fail(At(kv.first, fmt::format("mapping key {} already defined", quote(key))));
    auto it = fields.find(key);
    if (it == fields.end()) {
      if (!strict) continue;
      std::string where = section.empty() ? "" : fmt::format(" in {}", section);
      return Fail(At(kv.first, fmt::format("unknown key {}{}", quote(key), where)));
    }
    if (auto st = it->second(kv.second); !st) return st;
  }
  return {};
}

}  // namespace velmo::config::yamlutil
