// velmo: governed MCP tools over relational databases.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "common.h"
#include "drivers.h"

namespace {

using Handler = void (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view word;
  Handler handler;
};

// The command words; help words and `version` are answered in main.
constexpr Command kCommands[] = {
    {"introspect", velmo::cmd::runIntrospect}, {"apply-sql", velmo::cmd::runApplySQL},
    {"serve", velmo::cmd::runServe},           {"auth", velmo::cmd::runAuth},
    {"policy", velmo::cmd::runPolicyCmd},      {"collector", velmo::cmd::runCollector},
    {"agent", velmo::cmd::runAgent},
};

void writeBanner() {
  std::string text(velmo::cmd::usageBanner());
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    writeBanner();
    return 1;
  }
  std::string_view word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    writeBanner();
    return 0;
  }
  if (word == "version") {
    std::cout << velmo::buildinfo::String() << "\n";
    return 0;
  }
  velmo::cmd::registerBuiltinDrivers(velmo::driver::DefaultRegistry());
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (c.word == word) {
      c.handler(args);
      std::cout.flush();
      return 0;
    }
  }
  std::string msg = "unknown command " + velmo::quote(word) + "\n\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  writeBanner();
  return 1;
}
