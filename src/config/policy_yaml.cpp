// The YAML form of a policy: lenient decoding and the stored/shown encoding.
#include "config/policy_yaml.h"

#include <cctype>
#include <set>
#include <type_traits>

#include "base/strings.h"
#include "config/policy_fields.h"
#include "config/yaml_decode.h"

namespace velmo::config {
namespace {

using namespace yamlutil;
using Fields = std::map<std::string, FieldDecoder, std::less<>>;

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

template <typename R>
Status decodeRecord(const YAML::Node& n, const std::string& p, R& rec);

// The decoder of the value at key path k into out, by out's type.
template <typename T>
FieldDecoder decoderFor(std::string k, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return ToBool(n, k, out); };
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return ToInt(n, k, out); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return ToString(n, k, out); };
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return ToStringList(n, k, out); };
  } else if constexpr (std::is_same_v<T, Duration>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return ToDuration(n, k, out); };
  } else if constexpr (fields::IsRecord<T>) {
    return [k = std::move(k), &out](const YAML::Node& n) { return decodeRecord(n, k, out); };
  } else {
    static_assert(fields::kIsNamedMap<T>);
    return [k = std::move(k), &out](const YAML::Node& n) {
      return DecodeNamedMap(
          n, k, out, [](const YAML::Node& v, const std::string& p, auto& item) { return decodeRecord(v, p, item); });
    };
  }
}

// Decodes a record mapping leniently: the keys of its field list, in document order.
template <typename R>
Status decodeRecord(const YAML::Node& n, const std::string& p, R& rec) {
  Fields fields;
  fields::ForEach(rec,
                  [&](std::string_view key, auto& member) { fields.emplace(key, decoderFor(join(p, key), member)); });
  return DecodeMap(n, p, false, fields);
}

// Text that a plain scalar would carry unchanged through a YAML reader: no null, boolean or
// number look-alikes, no indicators, no surrounding blanks. Anything else is double-quoted.
bool plainSafe(const std::string& s) {
  static const std::set<std::string> kReserved = {"null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  if (s.empty() || kReserved.contains(toLower(s))) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

void text(YAML::Emitter& out, const std::string& s) {
  if (plainSafe(s)) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

// A mapping key. A YAML reader takes an implicit key only up to 1024 characters, and escaping can
// make a quoted name several times longer than it is, so long names are written as explicit keys.
void key(YAML::Emitter& out, const std::string& s) {
  if (s.size() > 128) out << YAML::LongKey;
  out << YAML::Key;
  text(out, s);
}

void texts(YAML::Emitter& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& s : list) text(out, s);
  out << YAML::EndSeq;
}

template <typename R>
void emitRecord(YAML::Emitter& out, const R& rec);

template <typename T>
void emitValue(YAML::Emitter& out, const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
    out << v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    text(out, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    texts(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    out << formatDuration(v);
  } else if constexpr (fields::IsRecord<T>) {
    emitRecord(out, v);
  } else {
    static_assert(fields::kIsNamedMap<T>);
    if (v.empty()) {  // {} rather than an empty block
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out << YAML::BeginMap;
    for (const auto& [name, item] : v) {
      key(out, name);
      out << YAML::Value;
      emitRecord(out, item);
    }
    out << YAML::EndMap;
  }
}

// Every field of the record, in list order.
template <typename R>
void emitRecord(YAML::Emitter& out, const R& rec) {
  out << YAML::BeginMap;
  fields::ForEach(rec, [&](std::string_view k, const auto& member) {
    out << YAML::Key << std::string(k) << YAML::Value;
    emitValue(out, member);
  });
  out << YAML::EndMap;
}

}  // namespace

Status DecodePolicyNode(const YAML::Node& node, const std::string& path, Policy& out) {
  return decodeRecord(node, path, out);
}

Status DecodeTableVerbsNode(const YAML::Node& node, const std::string& path, TableVerbs& out) {
  return decodeRecord(node, path, out);
}

Result<Policy> DecodePolicyYAML(const std::string& text) {
  auto doc = ParseOptionalDocument(text);
  if (!doc) return Fail(doc.error());
  Policy p;
  if (auto st = DecodePolicyNode(*doc, "", p); !st) return Fail(st.error());
  return p;
}

std::string EncodeYAML(const Policy& policy) {
  YAML::Emitter out;
  emitRecord(out, policy);
  return std::string(out.c_str()) + "\n";
}

}  // namespace velmo::config
