// `velmo serve`: the MCP server on the shared runtime.
#include "base/flags.h"
#include "common.h"
#include "config/config.h"
#include "runtime/runtime.h"

namespace velmo::cmd {

void runServe(const std::vector<std::string>& args) {
  runtime::Runtime::BlockSignals();
  FlagSet flags("serve");
  std::string* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  parseFlagsOrExit(flags, args);
  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());
  if (auto st = runtime::Runtime::Run(*cfg, runtime::Options{}); !st) fatal(st.error());
}

}  // namespace velmo::cmd
