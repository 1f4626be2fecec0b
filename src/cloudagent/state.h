// The managed agent's identity: the state file written by enrollment and read by `agent start`.
//
// The file holds a bearer credential and a private key. It is written atomically (a temporary
// file with mode 0600 in the same directory, flushed, then renamed over the old one), so a
// crash never leaves a half-written identity and the file never has looser permissions.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::cloudagent {

struct State {
  std::string ControlURL;  // without trailing slashes
  std::string TenantID;
  std::string WorkspaceID;
  std::string EnvironmentID;
  std::string AgentID;
  std::string Secret;
  std::string EdgeURL;  // written only when set
  std::string CertificatePEM;
  std::string PrivateKeyPEM;  // PKCS #8
  std::string CACertificatePEM;
  Time EnrolledAt{};
};

inline constexpr const char* kDefaultStatePath = "data/velmo-agent.json";

// Fails when the file cannot be read or parsed, or when any text field is empty.
Result<State> LoadState(const std::string& path);
Status SaveState(const std::string& path, const State& state);

// The JSON text of the file: two-space indentation, no trailing newline.
std::string EncodeState(const State& state);

// url without its trailing "/" characters.
std::string trimTrailingSlashes(std::string url);

}  // namespace velmo::cloudagent
