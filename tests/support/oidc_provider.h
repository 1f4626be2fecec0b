// A local OpenID Connect provider for tests: serves the discovery document and a key set over
// HTTP on 127.0.0.1, and signs tokens with keys generated when the test runs.
//
//   velmo::testing::OIDCProvider idp;
//   idp.addKey("k1", velmo::testing::KeyType::kRSA);
//   auto claims = idp.claims("alice-sub", "my-client");   // iss, aud, sub, iat, exp (+1h)
//   claims["preferred_username"] = "alice";
//   std::string token = idp.token(claims, "k1");
//
// sign() takes any header, so tests can build tokens that lie about their algorithm or key.
//
// With enableLogin() it also signs browsers in (authorization code with PKCE, S256): the
// authorization endpoint approves at once and redirects back with a code; the token endpoint
// exchanges the code only with the verifier whose challenge came with it. Every answer allows
// reads from any origin, as a provider that serves single-page applications does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/local_http_server.h"

namespace velmo::testing {

enum class KeyType { kRSA, kEC, kEd25519 };

class OIDCProvider {
 public:
  OIDCProvider();
  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  // "http://127.0.0.1:<port>": the issuer, also the discovery base.
  const std::string& issuer() const { return issuer_; }
  std::string jwksURL() const { return issuer_ + "/keys"; }

  // Generates a key pair under kid; published in the key set unless publish is false.
  void addKey(const std::string& kid, KeyType type, bool publish = true);
  void publishKey(const std::string& kid, bool publish);

  // The discovery document served; replace it to serve something else (nothing restores it).
  nlohmann::json defaultDiscovery() const;
  void setDiscovery(std::optional<nlohmann::json> doc);

  // {"iss": issuer, "aud": audience, "sub": subject, "iat": now, "exp": now + 1h}
  nlohmann::json claims(const std::string& subject, const std::string& audience) const;

  // Signs claims with the key's own algorithm (RS256, ES256, EdDSA) under the given header,
  // which is used as is.
  std::string sign(const nlohmann::json& header, const nlohmann::json& claims, const std::string& kid) const;
  // sign() with the header {"alg": <key's algorithm>, "kid": kid, "typ": "JWT"}.
  std::string token(const nlohmann::json& claims, const std::string& kid) const;
  static std::string algorithmOf(KeyType type);

  // The browser sign-in: who is signed in, for which client, under which key.
  struct Login {
    std::string clientID;
    std::string subject;
    std::string username;  // preferred_username of the ID token; left out when empty
    std::string kid;
  };
  void enableLogin(Login login);
  // Token exchanges answered with tokens, and those refused.
  int tokensIssued() const { return tokensIssued_.load(); }
  int exchangesRefused() const { return exchangesRefused_.load(); }

  // How many times the key set was fetched.
  int keySetFetches() const { return keySetFetches_.load(); }

  static std::string base64URL(const std::string& bytes);

 private:
  struct Key;
  struct PendingCode {
    std::string challenge;
    std::string redirectURI;
    std::string clientID;
  };
  LocalReply handle(const LocalRequest& req);
  LocalReply authorize(const std::map<std::string, std::string>& query);
  LocalReply exchange(const std::map<std::string, std::string>& form);
  nlohmann::json keySet() const;

  std::string issuer_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Key>> keys_;  // guarded by mu_
  std::optional<nlohmann::json> discovery_;           // guarded by mu_
  std::optional<Login> login_;                        // guarded by mu_
  std::map<std::string, PendingCode> codes_;          // guarded by mu_
  std::atomic<int> keySetFetches_{0};
  std::atomic<int> tokensIssued_{0};
  std::atomic<int> exchangesRefused_{0};
  std::unique_ptr<LocalHTTPServer> server_;  // last: stops before the rest goes away
};

}  // namespace velmo::testing
