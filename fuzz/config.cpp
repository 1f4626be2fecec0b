// Configuration files: environment references expanded (from a fixed table, so every run sees
// the same values, some of which are not plain YAML scalars), then decoded, defaulted and
// validated exactly as loading a file does.
#include "config/config.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fuzz_util.h"

using namespace velmo;

namespace {

std::string lookup(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/velmo"},
      {"PG_DSN", "postgres://velmo:s3cret@127.0.0.1:5432/sales?sslmode=disable"},
      {"PASSWORD", "p@ss: word # not a comment\n- item"},
      {"QUOTE", "\"unterminated"},
      {"PORT", "8080"},
      {"EMPTY", ""},
      {"1", "one"},
  };
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string expanded = expandEnv(fuzz::asText(data, size), lookup);
  auto cfg = config::Decode(expanded);
  if (!cfg) return 0;
  config::ApplyDefaults(*cfg);
  if (!config::Validate(*cfg)) return 0;
  auto connectors = cfg->EffectiveConnectors();
  fuzz::check(connectors.size() == cfg->Connectors.size(), "effective connectors keep their number");
  (void)config::ToJSON(cfg->Discovery()).dump();
  return 0;
}
