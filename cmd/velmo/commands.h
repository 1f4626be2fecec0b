// The command table: every command word of `velmo`, the line the usage text shows for it, and
// its handler. main() dispatches through it and usageBanner() prints from it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::cmd {

using Handler = void (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view word;
  std::string_view description;  // one line: what it is for
  Handler handler;
};

// In the order of the usage text.
std::span<const Command> Commands();

// The command of a word, or nullptr.
const Command* FindCommand(std::string_view word);

}  // namespace velmo::cmd
