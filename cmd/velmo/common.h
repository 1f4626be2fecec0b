// Routines shared by the command handlers. Only code under cmd/ ends the process.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/timeutil.h"

namespace velmo::cmd {

// Writes "error: <message>" to standard error and exits with status 1.
[[noreturn]] void fatal(const Error& err);
[[noreturn]] void fatal(std::string_view message);

// Writes value as JSON indented by two spaces, with <, > and & escaped as \u003c, \u003e,
// \u0026, and a newline. Ends the program on an encoding failure.
void printJSON(const nlohmann::ordered_json& value);
std::string encodeJSONIndented(const nlohmann::ordered_json& value);

// Unset or empty: def. Otherwise a duration; a bad one is fatal ("%s must be a duration: %w").
Duration envDuration(const std::string& name, Duration def);
// Unset or empty: def. 1/y/yes/true/on and 0/n/no/false/off after lower-casing; else fatal.
bool envBool(const std::string& name, bool def);

// Parses flags; after -h/--help prints the listing to standard output and exits 0, after a flag
// error prints the error and the listing to standard error and exits 2.
void parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args);

// Whether word asks for help in place of a command or subcommand: -h, -help, --help, help.
bool isHelpWord(std::string_view word);
// Writes text and a newline to standard output and exits 0.
[[noreturn]] void printHelpAndExit(std::string_view text);

// The usage banner, without its trailing newline.
std::string_view usageBanner();

// Command handlers.
void runIntrospect(const std::vector<std::string>& args);
void runApplySQL(const std::vector<std::string>& args);
void runServe(const std::vector<std::string>& args);
void runCollector(const std::vector<std::string>& args);
void runAuth(const std::vector<std::string>& args);
void runPolicyCmd(const std::vector<std::string>& args);
void runAgent(const std::vector<std::string>& args);

// The texts `velmo auth` and `velmo policy` print when given no subcommand, without their
// trailing newline.
std::string_view authUsage();
std::string_view policyUsage();
std::string_view agentUsage();

}  // namespace velmo::cmd
