// `velmo auth seed`, `velmo auth init` and the first-boot wizard's configuration handling.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velmo::cmd {

void runAuthSeed(const std::vector<std::string>& args);
void runAuthInit(const std::vector<std::string>& args);

// The interactive wizard: questions on standard input, everything else on standard output;
// every failure ends the process through fatal.
void runAuthInitInteractive(const std::string& configPath);

// The configuration the wizard starts from.
struct WizardConfig {
  config::Config Config;
  bool Existed = false;  // the file was there before the wizard
  std::string Text;      // the file's text as written (references unexpanded), when it existed
};

// An existing file is loaded (connectors may be missing; everything else must be valid); a
// missing one gives port 8080 and an SQLite store at data/velmo.db. Load errors are returned.
Result<WizardConfig> loadOrScaffoldConfig(const std::string& path);

// Writes the whole configuration as YAML, mode 0600, through a temporary file in the same
// directory that is renamed over the target (the file holds DSNs, often with passwords).
Status saveConfigYAML(const std::string& path, const config::Config& cfg);

// The operator's text with the connectors added to its (empty) top-level connectors list, or a
// new one appended at the end; everything else stays as written, references included. Fails
// when the result would not read back as the same settings plus these connectors.
Result<std::string> appendConnectorsToText(const std::string& text, const std::vector<config::Connector>& connectors);

// Writes content to path atomically with mode 0600 (see saveConfigYAML).
Status writeFilePrivate(const std::string& path, const std::string& content);

// Creates the initial credential file (must not exist yet): the token and a newline, mode 0600.
Status writeCredentialFile(const std::string& path, const std::string& token);

}  // namespace velmo::cmd
