// The test provider's browser sign-in (authorization code with PKCE, S256), which the portal's
// browser tests rely on: it must refuse what a real provider refuses, and its ID token must be
// what velmo's OIDC verifier accepts while its access token is not.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "authn/oidc.h"
#include "http/client.h"
#include "support/oidc_provider.h"

namespace velmo {
namespace {

using testing::OIDCProvider;

constexpr const char* kClient = "velmo-portal";
constexpr const char* kRedirect = "http://127.0.0.1:8080/portal/";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

std::string challengeOf(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return OIDCProvider::base64URL(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string encodeParams(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

class OIDCLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idp_.addKey("k1", testing::KeyType::kRSA);
    idp_.enableLogin({kClient, "sub-1", "alice", "k1"});
  }

  std::map<std::string, std::string> authorizeParams() const {
    return {{"client_id", kClient},
            {"redirect_uri", kRedirect},
            {"response_type", "code"},
            {"scope", "openid"},
            {"state", "s t&ate"},
            {"code_challenge", challengeOf(kVerifier)},
            {"code_challenge_method", "S256"}};
  }

  http::ClientResponse authorize(const std::map<std::string, std::string>& params) {
    http::ClientRequest req;
    req.URL = idp_.issuer() + "/authorize?" + encodeParams(params);
    req.FollowRedirects = false;
    auto res = http::Do(ctx_, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  // A fresh code for the standard request.
  std::string code() {
    auto res = authorize(authorizeParams());
    std::string location = res.Header.Get("Location");
    auto at = location.find("code=");
    EXPECT_NE(at, std::string::npos) << location;
    return location.substr(at + 5, location.find('&', at) - at - 5);
  }

  std::map<std::string, std::string> exchangeParams(const std::string& code) const {
    return {{"grant_type", "authorization_code"},
            {"code", code},
            {"redirect_uri", kRedirect},
            {"client_id", kClient},
            {"code_verifier", kVerifier}};
  }

  http::ClientResponse exchange(const std::map<std::string, std::string>& form) {
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = idp_.issuer() + "/token";
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Body = encodeParams(form);
    req.FollowRedirects = false;
    auto res = http::Do(ctx_, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : http::ClientResponse{};
  }

  Context ctx_ = Context::Background();
  OIDCProvider idp_;
};

TEST_F(OIDCLoginTest, AuthorizationRedirectsBackWithACodeAndTheState) {
  auto res = authorize(authorizeParams());
  ASSERT_EQ(res.Status, 302);
  std::string location = res.Header.Get("Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=s%20t%26ate")) << location;
  EXPECT_EQ(res.Header.Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(OIDCLoginTest, AuthorizationRefusesWhatAProviderRefuses) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // empty: the parameter is left out
    std::string error;
  };
  const Case cases[] = {
      {"another client", "client_id", "someone-else", "unauthorized_client"},
      {"the implicit flow", "response_type", "token", "unsupported_response_type"},
      {"a plain challenge", "code_challenge_method", "plain", "invalid_request"},
      {"no challenge method", "code_challenge_method", "", "invalid_request"},
      {"no challenge", "code_challenge", "", "invalid_request"},
      {"no redirect", "redirect_uri", "", "invalid_request"},
  };
  for (const auto& c : cases) {
    auto params = authorizeParams();
    if (c.value.empty()) {
      params.erase(c.key);
    } else {
      params[c.key] = c.value;
    }
    auto res = authorize(params);
    EXPECT_EQ(res.Status, 400) << c.name;
    EXPECT_NE(res.Body.find("\"error\":\"" + c.error + "\""), std::string::npos) << c.name << ": " << res.Body;
  }
}

TEST_F(OIDCLoginTest, TheCodeIsExchangedOnlyWithItsVerifierClientAndRedirect) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"another verifier", "code_verifier", "not-the-verifier-that-made-the-challenge-0000"},
      {"no verifier", "code_verifier", ""},
      {"another client", "client_id", "someone-else"},
      {"another redirect", "redirect_uri", "http://127.0.0.1:8080/elsewhere/"},
      {"another grant", "grant_type", "client_credentials"},
      {"an unknown code", "code", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    auto form = exchangeParams(code());
    form[c.key] = c.value;
    auto res = exchange(form);
    EXPECT_EQ(res.Status, 400) << c.name;
    EXPECT_NE(res.Body.find("invalid_grant"), std::string::npos) << c.name << ": " << res.Body;
  }
  EXPECT_EQ(idp_.tokensIssued(), 0);

  // The right exchange succeeds once; the same code a second time is refused.
  auto form = exchangeParams(code());
  EXPECT_EQ(exchange(form).Status, 200);
  EXPECT_EQ(exchange(form).Status, 400);
  EXPECT_EQ(idp_.tokensIssued(), 1);
}

TEST_F(OIDCLoginTest, TheIDTokenIsAcceptedByTheVerifierAndTheAccessTokenIsNot) {
  auto res = exchange(exchangeParams(code()));
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto tokens = nlohmann::json::parse(res.Body);
  auto verifier = authn::NewOIDCVerifier(ctx_, {idp_.issuer(), kClient, kClient, true});
  ASSERT_TRUE(verifier) << verifier.error().message();

  auto id = (*verifier)->Verify(ctx_, tokens.at("id_token").get<std::string>());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->UserID, "alice");
  EXPECT_EQ(id->Extra.at("sub"), "sub-1");

  auto access = (*verifier)->Verify(ctx_, tokens.at("access_token").get<std::string>());
  ASSERT_FALSE(access);
  EXPECT_TRUE(access.error().message().starts_with(authn::kInvalidToken)) << access.error().message();
}

}  // namespace
}  // namespace velmo
