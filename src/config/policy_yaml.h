// YAML node decoders for policy documents, for readers of larger YAML documents that embed
// policies or table verbs (seed files). Decoding is lenient: unknown keys are ignored, values of
// the wrong kind are errors naming the line and the key path (path + "." + key).
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "base/error.h"
#include "config/policy.h"

namespace velmo::config {

// Decodes a policy mapping (a null node is an empty policy); no defaults are applied. `path`
// prefixes key names in errors and may be empty for a whole document.
Status DecodePolicyNode(const YAML::Node& node, const std::string& path, Policy& out);

// Decodes a {create, update, delete} mapping.
Status DecodeTableVerbsNode(const YAML::Node& node, const std::string& path, TableVerbs& out);

}  // namespace velmo::config
