#include "config/yaml_decode.h"

#include <charconv>
#include <set>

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

}  // namespace

Result<YAML::Node> ParseDocument(const std::string& text) {
  auto doc = ParseOptionalDocument(text);
  if (doc && IsNullNode(*doc)) return Fail("the document is empty");
  return doc;
}

Result<YAML::Node> ParseOptionalDocument(const std::string& text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty() || !docs[0].IsDefined()) return YAML::Node(YAML::NodeType::Null);
    return docs[0];
  } catch (const YAML::Exception& e) {
    int line = e.mark.is_null() ? 0 : e.mark.line + 1;
    if (line > 0) return Fail("line {}: {}", line, e.msg);
    return Fail("{}", e.msg);
  }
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
