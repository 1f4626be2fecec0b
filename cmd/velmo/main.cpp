// velmo: governed MCP tools over relational databases.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "commands.h"
#include "common.h"
#include "drivers.h"

namespace {

// The banner comes without a trailing newline, so one is added to a copy.
void writeBanner(FILE* to) {
  std::string text(velmo::cmd::usageBanner());
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    writeBanner(stderr);
    return 1;
  }
  std::string_view word = argv[1];
  if (velmo::cmd::isHelpWord(word)) {
    writeBanner(stdout);
    return 0;
  }
  // The flag form is mapped onto the table's word, so both spellings run the same handler.
  if (word == "--version") word = "version";
  const velmo::cmd::Command* command = velmo::cmd::FindCommand(word);
  if (command == nullptr) {
    std::string msg = "unknown command " + velmo::quote(word) + "\n\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    writeBanner(stderr);
    return 1;
  }
  // Drivers are registered before the handler runs, because commands such as introspect build
  // drivers by name.
  velmo::cmd::registerBuiltinDrivers(velmo::driver::DefaultRegistry());
  // The handler gets only what follows the command word; with argc = 2 the list is empty.
  command->handler(std::vector<std::string>(argv + 2, argv + argc));
  std::cout.flush();
  return 0;
}
