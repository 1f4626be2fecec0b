// A fake OAuth 2.0 token endpoint for the client-credentials grant (RFC 6749, section 4.4) on
// loopback: checks the grant type and the client's credentials (HTTP Basic or form fields),
// issues numbered bearer tokens, and can be told to refuse Basic, fail, or answer garbage.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_http_server.h"

namespace velmo::testing {

class OAuthTokenServer {
 public:
  enum class Mode {
    kOK,
    kDown,     // 503 for every request
    kGarbage,  // 200 with a body that is not a token answer
  };

  OAuthTokenServer(std::string clientID, std::string clientSecret);

  std::string url() const { return http_.url() + "/token"; }
  void setMode(Mode m) { mode_ = m; }
  // Answers a Basic-authenticated request with 401 invalid_client, as endpoints that want the
  // credentials in the body do.
  void refuseBasic(bool on) { refuseBasic_ = on; }
  void setExpiresIn(int seconds) { expiresIn_ = seconds; }

  // Tokens issued so far ("token-1", "token-2", ...).
  int issued() const { return issued_; }
  // Whether token was issued and is still valid.
  bool valid(const std::string& token) const;
  // Every request received, with its headers (names in lower case) and body.
  std::vector<LocalRequest> requests() const;

 private:
  LocalReply handle(const LocalRequest& req);

  std::string clientID_, clientSecret_;
  std::atomic<Mode> mode_{Mode::kOK};
  std::atomic<bool> refuseBasic_{false};
  std::atomic<int> expiresIn_{3600};
  std::atomic<int> issued_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // guarded by mu_
  std::vector<LocalRequest> requests_;                                   // guarded by mu_
  LocalHTTPServer http_;  // last: stops before the state it uses goes away
};

}  // namespace velmo::testing
