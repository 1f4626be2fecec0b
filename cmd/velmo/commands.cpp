/*
 * Ties each command word to its help line and handler in one constant table, which serves both the
 * usage text and the dispatch. The span and the pointers handed out refer to static storage, so
 * they stay valid for the whole run.
 */
#include "commands.h"

#include <iostream>

#include "buildinfo/buildinfo.h"
#include "common.h"

namespace velmo::cmd {
namespace {

void runVersion(const std::vector<std::string>&) { std::cout << buildinfo::String() << "\n"; }

// A row added here is both dispatched and listed, in this order.
constexpr Command kCommands[] = {
    {"serve", "Start the MCP server", runServe},
    {"introspect", "Print the database schema of each configured connector", runIntrospect},
    {"auth", "Manage roles, identities and API keys in the admin store", runAuth},
    {"policy", "Show or apply a connector's policy in the admin store", runPolicyCmd},
    {"agent", "Enroll with a control plane and serve as its managed agent", runAgent},
    {"collector", "Start a stand-in receiver for testing audit shipping", runCollector},
    {"apply-sql", "Run an SQL script on a MySQL or SQL Server database", runApplySQL},
    {"version", "Print the installed release version", runVersion},
};

}  // namespace

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view word) {
  // Iterating by reference matters: the returned address must be that of the table element, not of
  // a loop copy.
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace velmo::cmd
