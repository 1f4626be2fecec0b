// Runs a program to completion and captures what it wrote, for tests that drive the binary.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmo::testing {

struct ProcessResult {
  int exitStatus = -1;  // exit code, or 128+signal when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments in cwd (empty: current directory). env entries are
// added to (or override) the inherited environment; stdinText is written to standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "", const std::string& stdinText = "");

}  // namespace velmo::testing
