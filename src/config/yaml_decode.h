// Helpers that decode yaml-cpp nodes into plain values with line-numbered errors.
//
// Strict decoding rejects keys that the target does not know; lenient decoding ignores them.
// Scalars decode into text; quoted scalars never decode as numbers or booleans. Errors read
// "line N: <what>" (lines counted from 1). Used by the config module and the seed file reader.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmo::config::yamlutil {

// Parses the first document of text. An empty document is an error.
Result<YAML::Node> ParseDocument(const std::string& text);

// Like ParseDocument, but an empty text (or one holding only comments) gives a null node.
Result<YAML::Node> ParseOptionalDocument(const std::string& text);

Error At(const YAML::Node& node, std::string_view what);

bool IsNullNode(const YAML::Node& node);
// Decodes a mapping from names to records into out (cleared first); decode(value, "path.name",
// record) reads each value. Keys must be text and appear once.
template <typename Map, typename DecodeFn>
Status DecodeNamedMap(const YAML::Node& node, const std::string& path, Map& out, DecodeFn decode) {
  out.clear();
  if (IsNullNode(node)) return {};
  if (!node.IsMap()) return Fail(At(node, fmt::format("cannot decode a non-mapping into {}", path)));
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return Fail(At(kv.first, fmt::format("keys of {} must be text", path)));
    const std::string& name = kv.first.Scalar();
    if (out.contains(name)) return Fail(At(kv.first, fmt::format("mapping key {} already defined", quote(name))));
    typename Map::mapped_type item{};
    if (auto st = decode(kv.second, path.empty() ? name : path + "." + name, item); !st) return st;
    out.emplace(name, std::move(item));
  }
  return {};
}

Status ToString(const YAML::Node& node, std::string_view key, std::string& out);
Status ToInt(const YAML::Node& node, std::string_view key, int64_t& out);
Status ToBool(const YAML::Node& node, std::string_view key, bool& out);
Status ToDuration(const YAML::Node& node, std::string_view key, Duration& out);
Status ToStringList(const YAML::Node& node, std::string_view key, std::vector<std::string>& out);
Status ToStringMap(const YAML::Node& node, std::string_view key, std::map<std::string, std::string>& out);

// Visits the entries of a mapping node. A null node has no entries. fields maps each known key
// to its decoder; an unknown key is an error when strict. `section` names the mapping in errors.
using FieldDecoder = std::function<Status(const YAML::Node& value)>;
Status DecodeMap(const YAML::Node& node, std::string_view section, bool strict,
                 const std::map<std::string, FieldDecoder, std::less<>>& fields);

}  // namespace velmo::config::yamlutil
