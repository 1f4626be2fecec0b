#include "commands.h"

#include <iostream>

#include "buildinfo/buildinfo.h"
#include "common.h"

namespace velmo::cmd {
namespace {

void runVersion(const std::vector<std::string>&) { std::cout << buildinfo::String() << "\n"; }

constexpr Command kCommands[] = {
    {"apply-sql", "velmo apply-sql --driver <driver> --dsn <dsn> --file <path>", runApplySQL},
    {"introspect", "velmo introspect --config <path>       Print the introspected schema", runIntrospect},
    {"serve", "velmo serve --config <path>            Start the MCP server", runServe},
    {"collector",
     "velmo collector --addr <addr>          Start Phase 6's stub audit-shipping\n"
     "                                        destination (not a product)",
     runCollector},
    {"agent",
     "velmo agent ...                         Enroll/report this local Velmo Agent\n"
     "                                        to a control plane",
     runAgent},
    {"auth",
     "velmo auth ...                         Manage roles/identities/API keys\n"
     "                                        (run 'velmo auth' alone for details)",
     runAuth},
    {"policy",
     "velmo policy <show|apply> ...          Manage connector policy\n"
     "                                        (run 'velmo policy' alone for details)",
     runPolicyCmd},
    {"version", "velmo version                         Print the installed release version", runVersion},
};

}  // namespace

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace velmo::cmd
