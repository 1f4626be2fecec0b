// `velmo serve`: the MCP server on the shared runtime.
#include "base/flags.h"
#include "common.h"
#include "config/config.h"
#include "runtime/runtime.h"
#include "seed/seed.h"

namespace velmo::cmd {

void runServe(const std::vector<std::string>& args) {
  runtime::Runtime::BlockSignals();
  FlagSet flags("serve");
  std::string* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  std::string* seedPath = flags.String(
      "seed", "",
      "optional: seed file to apply if the admin store is still empty at boot (equivalent to 'velmo auth seed "
      "--if-empty' run first) \u2014 for entrypoints that can't run a separate command first, e.g. a container "
      "CMD/ENTRYPOINT with no shell; never overwrites an already-populated store");
  parseFlagsOrExit(flags, args);
  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());
  // The initial credential file beside the configuration stops the server before anything is
  // opened: the operator has not yet stored the first key somewhere safe.
  if (auto st = seed::checkFirstBootRefusal(*configPath); !st) fatal(st.error());
  runtime::Options opts;
  if (!seedPath->empty())
    opts.AfterAdminStore = [cfg = *cfg, path = *seedPath](const Context& ctx, adminstore::Store& store) {
      return seed::seedAtBoot(ctx, cfg, store, path);
    };
  if (auto st = runtime::Runtime::Run(*cfg, std::move(opts)); !st) fatal(st.error());
}

}  // namespace velmo::cmd
