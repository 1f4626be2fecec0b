/*
 * Gives the command handlers one way to fail, print JSON, read environment settings, parse flags
 * and show help. Failures funnel into fatal, which first deals with pending standard output, then
 * writes the error line and exits with status 1; only flag errors leave with status 2. The usage
 * text is built from the command table, so it follows the table's rows.
 */
#include "common.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/strings.h"
#include "commands.h"

namespace velmo::cmd {

namespace {

// What a command printed goes out before its error line, but a standard output that cannot take
// it now (a full pipe nobody reads) or that another thread holds must not keep the process from
// ending: then the buffered text is dropped, so the exit cannot wait on it either.
void flushStdoutWithoutWaiting() {
  // A non-zero result means another thread holds the stream; waiting for it could hang the exit.
  if (ftrylockfile(stdout) != 0) return;
  // Output from std::cout is counted here too, since by default it is synchronized with stdio and
  // goes through stdout.
  size_t pending = __fpending(stdout);
  if (pending > 0) {
    struct stat st {};
    bool stream = fstat(fileno(stdout), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    pollfd p{fileno(stdout), POLLOUT, 0};
    // A pipe or socket that polls ready takes PIPE_BUF bytes without blocking; files are
    // written without waiting on a reader.
    bool ready = !stream || (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && pending <= PIPE_BUF);
    // On Linux PIPE_BUF is 4096: 300 pending bytes on a writable pipe are flushed, while 5000 are
    // dropped because writing them could block halfway.
    if (ready) {
      std::fflush(stdout);
    } else {
      // Emptying the buffer matters because std::exit flushes stdio streams and would otherwise
      // block on the same write.
      __fpurge(stdout);
    }
  }
  funlockfile(stdout);
}

}  // namespace

void fatal(const Error& err) { fatal(err.message()); }

void fatal(std::string_view message) {
  std::string line = "error: " + std::string(message) + "\n";
  flushStdoutWithoutWaiting();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

// Escaping works on the finished text: in JSON the characters <, > and & can occur only inside
// strings, so replacing them never touches the structure. The strict handler makes dump throw on
// invalid UTF-8, which printJSON turns into a fatal error.
std::string encodeJSONIndented(const nlohmann::ordered_json& value) {
  std::string raw = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which are escaped as well. The
      // bounds check keeps a sequence cut off at the end from being read past.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two bytes are skipped here and the loop's own increment passes the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void printJSON(const nlohmann::ordered_json& value) {
  std::string text;
  // The whole text is encoded before the first byte is written, so a failure leaves no partial
  // JSON on standard output.
  try {
    text = encodeJSONIndented(value);
  } catch (const nlohmann::json::exception& e) {
    fatal(Error(e.what()).Wrap("printing JSON"));
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Duration envDuration(const std::string& name, Duration def) {
  auto v = getEnv(name);
  if (!v || v->empty()) return def;
  auto d = parseDuration(*v);
  // The variable's name goes into the message so that the user knows which setting to correct.
  if (!d) fatal(d.error().Wrap(fmt::format("{} must be a duration", name)));
  return *d;
}

bool envBool(const std::string& name, bool def) {
  auto v = getEnv(name);
  if (!v || v->empty()) return def;
  std::string s = toLower(*v);
  if (s == "1" || s == "y" || s == "yes" || s == "true" || s == "on") return true;
  if (s == "0" || s == "n" || s == "no" || s == "false" || s == "off") return false;
  fatal(fmt::format("{} must be a boolean", name));
}

void parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  // The parser reports errors to standard error itself, so the error case only has to exit; help
  // goes to standard output.
  switch (flags.Parse(args, std::cerr)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      flags.PrintUsage(std::cout);
      std::cout.flush();
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::exit(2);
  }
}

bool isHelpWord(std::string_view word) { return word == "-h" || word == "-help" || word == "--help" || word == "help"; }

void printHelpAndExit(std::string_view text) {
  std::cout << text << "\n";
  std::cout.flush();
  std::exit(0);
}

std::string_view usageBanner() {
  // Built on the first call and kept for the whole run, which is what keeps the returned view
  // valid.
  static const std::string text = [] {
    size_t width = 0;
    // The longest word sets the column: "introspect" has 10 characters, so "serve" is padded to 10
    // and each description starts after 2 + 10 + 3 = 15 characters.
    for (const auto& c : Commands()) width = std::max(width, c.word.size());
    std::string out =
        "velmo - Velmo MCP Quarn: governed tools for production sources\n"
        "\n"
        "Usage: velmo <command> [flags] [arguments]\n"
        "\n"
        "Commands:\n";
    for (const auto& c : Commands()) out += "  " + padRight(c.word, width) + "   " + std::string(c.description) + "\n";
    out +=
        "\n"
        "Run 'velmo <command> --help' for a command's flags and subcommands;\n"
        "'velmo --version' prints the release.\n"
        "\n"
        "Roles, identities, API keys and connector policy all live in Velmo's own\n"
        "admin database (see config.yaml's store: section) \u2014 never in config.yaml\n"
        "itself. Use 'velmo auth seed --file <path>' to bootstrap a fresh store\n"
        "from a seed file (see seed.example.yaml), then 'velmo auth' and\n"
        "'velmo policy' going forward. Changes to roles, grants, identities and\n"
        "API keys apply to a running 'velmo serve' on its next request. After\n"
        "'velmo policy apply', send it SIGHUP to reload connector policy without\n"
        "a restart.";
    return out;
  }();
  return text;
}

}  // namespace velmo::cmd
