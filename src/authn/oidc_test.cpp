// The OIDC verifier against a local provider that signs tokens with keys made for the test.
#include "authn/oidc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authn/jose_impl.h"
#include "support/oidc_provider.h"

namespace velmo::authn {
namespace {

using nlohmann::json;
using velmo::testing::KeyType;
using velmo::testing::OIDCProvider;

// One value serves as the configured audience and as the audience passed to claims(), so that
// check succeeds unless a case changes "aud".
constexpr const char* kAudience = "velmo-client";

// Whole seconds, the unit of "exp" and "nbf"; the cast drops the fraction, so the result can lie
// almost a second behind now().
int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count(); }

// GoogleTest builds a new fixture for each test, so added keys, a replaced discovery document and
// the fetch count do not carry over from one test to the next.
class OIDCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    idp_.addKey("rsa", KeyType::kRSA);
    idp_.addKey("ec", KeyType::kEC);
    idp_.addKey("ed", KeyType::kEd25519);
    // The false keeps this key out of the published set: it can sign tokens, but the verifier
    // finds no key under its id.
    idp_.addKey("unpublished", KeyType::kRSA, false);
  }

  // Discovery runs inside this call, so a test that changes the discovery document must do so
  // first. A failure is recorded without ending the test and yields null, so the pointer has to be
  // checked before use.
  std::shared_ptr<const Verifier> verifier(OIDCOptions opts = {}) {
    auto v = NewOIDCVerifier(ctx_, {idp_.issuer(), kAudience, "", std::nullopt}, opts);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : nullptr;
  }

  json claims() const { return idp_.claims("user-123", kAudience); }

  // The token with one part replaced by other text.
  static std::string withPart(const std::string& token, int index, const std::string& part) {
    // The token must hold two dots; index 0 is the header, 1 the payload, 2 the signature. With
    // "a.b.c", index 1 and "x", the dots are at 1 and 3 and the result is "a.x.c". The other parts
    // stay as they were, so a new payload no longer fits the old signature.
    auto first = token.find('.'), second = token.find('.', first + 1);
    std::string parts[3] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                            token.substr(second + 1)};
    parts[index] = part;
    return parts[0] + "." + parts[1] + "." + parts[2];
  }

  Context ctx_ = Context::Background();
  OIDCProvider idp_;
};

// The user id comes from "preferred_username" when that is text and falls back to "sub" otherwise;
// "sub" itself stays readable in Extra either way.
TEST_F(OIDCTest, AcceptsEachAlgorithmAndMapsTheIdentity) {
  auto v = verifier();
  ASSERT_TRUE(v);
  json named = claims();
  named["preferred_username"] = "alice";
  // Differs from the user name, so a mix-up of the two claims would show.
  named["email"] = "someone.else@example.com";
  json listed = claims();
  listed["aud"] = json::array({"other", kAudience});
  listed["preferred_username"] = 42;  // not text: treated as absent
  struct Case {
    std::string name;
    json claims;
    std::string kid, user, email;
  } cases[] = {
      {"RS256 with preferred_username", named, "rsa", "alice", "someone.else@example.com"},
      {"ES256 without preferred_username", claims(), "ec", "user-123", ""},
      {"EdDSA", claims(), "ed", "user-123", ""},
      {"audience in a list", listed, "rsa", "user-123", ""},
  };
  for (const auto& c : cases) {
    auto r = v->Verify(ctx_, idp_.token(c.claims, c.kid));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->UserID, c.user) << c.name;
    EXPECT_EQ(r->Extra.at("sub"), "user-123") << c.name;
    // Cases that set no email expect an empty entry, not a missing one.
    EXPECT_EQ(r->Extra.at("email"), c.email) << c.name;
    // The expiration is the plain "exp" value; the leeway is not added to it.
    EXPECT_EQ(r->Expiration, Time(std::chrono::seconds(c.claims["exp"].get<int64_t>()))) << c.name;
    EXPECT_TRUE(r->Scopes.empty());
  }
}

// Each case spoils one thing in an otherwise acceptable token, so the expected text shows which
// check refused it.
TEST_F(OIDCTest, RefusesBadTokens) {
  auto v = verifier();
  ASSERT_TRUE(v);
  int64_t t = unixNow();
  // Returns fresh claims with a single one changed. A null value removes the claim, so this helper
  // cannot produce a claim that is present but null.
  auto with = [&](const char* key, json value) {
    json c = claims();
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
    return c;
  };
  std::string good = idp_.token(claims(), "rsa");
  std::string sig = good.substr(good.rfind('.') + 1);
  std::string flipped = sig;
  // The replacement is still a base64url letter, so decoding succeeds and the signature check is
  // what fails. The sixth character carries six real signature bits, while the last one may hold
  // unused bits whose change would go unnoticed.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // The trailing dot leaves an empty third part, so the token still splits into three and is
  // refused for its algorithm, not its shape.
  std::string none =
      OIDCProvider::base64URL(R"({"alg":"none","typ":"JWT"})") + "." + OIDCProvider::base64URL(claims().dump()) + ".";

  // The err text is what follows "invalid token: ". Offsets of 7200 seconds lie far beyond the
  // one-minute default leeway. The two extreme dates print as 9,000,000,000 seconds after and
  // before 1970, which still fit a 64-bit nanosecond count (limit about 9,223,372,036 seconds). A
  // header naming a key of the wrong type gives a missing-key error, while a token without a key
  // id gets as far as the signature.
  struct Case {
    std::string name, token, err;
  } cases[] = {
      {"wrong audience", idp_.token(with("aud", "someone-else"), "rsa"),
       "expected audience \"velmo-client\" got [someone-else]"},
      {"no audience", idp_.token(with("aud", nullptr), "rsa"), "expected audience \"velmo-client\" got []"},
      {"wrong issuer", idp_.token(with("iss", "https://evil.example"), "rsa"),
       "id token issued by a different provider, expected \"" + idp_.issuer() + "\" got \"https://evil.example\""},
      {"expired", idp_.token(with("exp", t - 7200), "ec"), "token is expired (expiry: "},
      {"no expiry", idp_.token(with("exp", nullptr), "ec"), "id token has no valid expiry (exp)"},
      {"not yet valid", idp_.token(with("nbf", t + 7200), "ed"), "token is not valid yet (not before: "},
      // Dates past the span of the nanosecond clock (years 1678 to 2262) are held at its edges.
      {"start after the clock's span", idp_.token(with("nbf", 9.7673e9), "rsa"),
       "token is not valid yet (not before: 2255-03-14T16:00:00Z)"},
      {"expiry before the clock's span", idp_.token(with("exp", -1e12), "rsa"),
       "token is expired (expiry: 1684-10-19T08:00:00Z)"},
      {"no subject", idp_.token(with("sub", nullptr), "rsa"), "id token has no subject"},
      {"bad signature", withPart(good, 2, flipped), "failed to verify signature"},
      {"payload swapped", withPart(good, 1, OIDCProvider::base64URL(with("sub", "admin").dump())),
       "failed to verify signature"},
      {"alg none", none, "unsupported signing algorithm \"none\""},
      {"alg none signed", idp_.sign({{"alg", "none"}, {"kid", "rsa"}}, claims(), "rsa"),
       "unsupported signing algorithm \"none\""},
      {"HMAC", idp_.sign({{"alg", "HS256"}, {"kid", "rsa"}}, claims(), "rsa"),
       "unsupported signing algorithm \"HS256\""},
      {"no alg", idp_.sign({{"kid", "rsa"}}, claims(), "rsa"), "unsupported signing algorithm \"\""},
      {"ES256 header on an RSA key", idp_.sign({{"alg", "ES256"}, {"kid", "rsa"}}, claims(), "rsa"),
       "no ES256 signing key with id \"rsa\""},
      {"RS256 header on an EC key", idp_.sign({{"alg", "RS256"}, {"kid", "ec"}}, claims(), "ec"),
       "no RS256 signing key with id \"ec\""},
      {"EdDSA header, EC signature", idp_.sign({{"alg", "EdDSA"}, {"kid", "ed"}}, claims(), "ec"),
       "failed to verify signature"},
      {"unknown key id", idp_.sign({{"alg", "RS256"}, {"kid", "ghost"}}, claims(), "rsa"),
       "no RS256 signing key with id \"ghost\""},
      {"key not published", idp_.token(claims(), "unpublished"), "no RS256 signing key with id \"unpublished\""},
      {"no key id, unknown key", idp_.sign({{"alg", "RS256"}}, claims(), "unpublished"), "failed to verify signature"},
      {"critical header", idp_.sign({{"alg", "RS256"}, {"kid", "rsa"}, {"crit", {"exp"}}}, claims(), "rsa"),
       "unsupported critical header parameters"},
      {"two parts", "abc.def", "malformed jwt: expected 3 parts, got 2"},
      {"not base64url", "a+b.c.d", "malformed jwt: invalid base64url encoding"},
      {"header not JSON", withPart(good, 0, OIDCProvider::base64URL("[1,2]")),
       "malformed jwt: header is not a JSON object"},
      {"payload not JSON", withPart(good, 1, OIDCProvider::base64URL("hello")),
       "malformed jwt: payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = v->Verify(ctx_, c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidToken) << c.name;
    // Only the start is compared, since the messages about time go on after the expected text with
    // dates that change from run to run.
    EXPECT_TRUE(r.error().message().starts_with("invalid token: " + c.err)) << c.name << ": " << r.error().message();
  }
}

// The default leeway is one minute, so 20 seconds on the wrong side of either limit is still
// accepted.
TEST_F(OIDCTest, ClockSkewLeeway) {
  int64_t t = unixNow();
  auto v = verifier();
  ASSERT_TRUE(v);
  json justExpired = claims();
  justExpired["exp"] = t - 20;
  json almostValid = claims();
  almostValid["nbf"] = t + 20;
  EXPECT_TRUE(v->Verify(ctx_, idp_.token(justExpired, "rsa")));
  EXPECT_TRUE(v->Verify(ctx_, idp_.token(almostValid, "rsa")));

  // The verifier's own clock decides, not the machine's.
  OIDCOptions later;
  // Two hours must exceed the lifetime that claims() gives a token plus the leeway, or the token
  // would still be valid.
  later.Clock = [] { return now() + std::chrono::hours(2); };
  auto r = verifier(later)->Verify(ctx_, idp_.token(claims(), "rsa"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid token: token is expired")) << r.error().message();
}

TEST_F(OIDCTest, FetchesKeysOnFirstUseAndAgainForANewKeyID) {
  OIDCOptions eager;
  // With no minimum interval a new key id may cause a fetch at once; under the default of ten
  // seconds the "rotated" token below would be refused.
  eager.MinKeyRefresh = Duration::zero();
  auto v = verifier(eager);
  ASSERT_TRUE(v);
  // Discovery alone does not load the signing keys.
  EXPECT_EQ(idp_.keySetFetches(), 0);
  ASSERT_TRUE(v->Verify(ctx_, idp_.token(claims(), "rsa")));
  // The first fetch brought the whole set, so a different key id from that set needs no second
  // one.
  ASSERT_TRUE(v->Verify(ctx_, idp_.token(claims(), "ec")));
  EXPECT_EQ(idp_.keySetFetches(), 1);

  // Added after the set was cached, so the verifier can learn of it only by fetching again.
  idp_.addKey("rotated", KeyType::kEd25519);
  auto r = v->Verify(ctx_, idp_.token(claims(), "rotated"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(idp_.keySetFetches(), 2);
  // A bad signature under a known key id does not send the verifier back to the provider.
  std::string bad = idp_.sign({{"alg", "EdDSA"}, {"kid", "rotated"}}, claims(), "ed");
  // Both keys are Ed25519, so the algorithm fits the named key and only the signature is wrong. As
  // the interval is zero, a refetch would not be held back and would raise the count to 3.
  EXPECT_FALSE(v->Verify(ctx_, bad));
  EXPECT_EQ(idp_.keySetFetches(), 2);
}

TEST_F(OIDCTest, UnknownKeyIDsDoNotRefetchWithinTheMinimumInterval) {
  OIDCOptions patient;
  patient.MinKeyRefresh = std::chrono::hours(1);
  auto v = verifier(patient);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Verify(ctx_, idp_.token(claims(), "rsa")));
  // Published only after the first fetch, so the cached set lacks it.
  idp_.addKey("new", KeyType::kRSA);
  // The fetch for the "rsa" token started the one-hour interval, so all three attempts are
  // answered from the cached set and the count stays at 1.
  for (int i = 0; i < 3; ++i) {
    auto r = v->Verify(ctx_, idp_.token(claims(), "new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid token: no RS256 signing key with id \"new\"");
  }
  EXPECT_EQ(idp_.keySetFetches(), 1);
}

TEST_F(OIDCTest, DiscoveryProblems) {
  struct Case {
    std::string name;
    std::optional<json> doc;
    std::string err;
  } cases[] = {
      {"issuer mismatch", json{{"issuer", "https://other.example"}, {"jwks_uri", idp_.jwksURL()}},
       "issuer did not match the issuer returned by provider, expected \"" + idp_.issuer() +
           "\" got \"https://other.example\""},
      {"no key set", json{{"issuer", idp_.issuer()}}, "discovery document has no jwks_uri"},
      {"not an object", json::array(),
       "GET \"" + idp_.issuer() + "/.well-known/openid-configuration\": response is not a JSON object"},
  };
  for (const auto& c : cases) {
    idp_.setDiscovery(c.doc);
    // Calls the factory directly because verifier() would record the expected failure as a test
    // failure.
    auto v = NewOIDCVerifier(ctx_, {idp_.issuer(), kAudience, "", std::nullopt});
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), "discovering OIDC provider at \"" + idp_.issuer() + "\": " + c.err) << c.name;
  }

  // The well-known path is appended to the whole issuer, including its own path, and the provider
  // serves nothing there. The document left by the last case plays no part.
  auto missing = NewOIDCVerifier(ctx_, {idp_.issuer() + "/realms/none", kAudience, "", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().ends_with("/realms/none/.well-known/openid-configuration\": unexpected status 404"))
      << missing.error().message();
}

// The keys used here are all published, so the advertised list alone decides: "ec" is refused when
// nothing is listed although its key could be fetched.
TEST_F(OIDCTest, OnlyTheAlgorithmsTheProviderAdvertises) {
  struct Case {
    std::string name;
    json algs;  // null: the provider lists none, which means RS256
    std::string kid;
    bool accepted;
  } cases[] = {
      {"listed", json::array({"RS256", "EdDSA"}), "ed", true},
      {"not listed", json::array({"RS256"}), "ed", false},
      {"nothing listed, RS256", nullptr, "rsa", true},
      {"nothing listed, ES256", nullptr, "ec", false},
  };
  for (const auto& c : cases) {
    // Starting from the default document keeps the issuer and key set address valid, so discovery
    // succeeds in every case.
    json doc = idp_.defaultDiscovery();
    if (c.algs.is_null()) {
      // Null in the table means that the member is left out, not that it is sent as a JSON null.
      doc.erase("id_token_signing_alg_values_supported");
    } else {
      doc["id_token_signing_alg_values_supported"] = c.algs;
    }
    idp_.setDiscovery(doc);
    // The algorithms are remembered at discovery, so each case needs a new verifier, built after
    // its document is set.
    auto v = verifier();
    ASSERT_TRUE(v) << c.name;
    auto r = v->Verify(ctx_, idp_.token(claims(), c.kid));
    // The message is read only on failure, since an accepted token has no error to ask for.
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << ": " << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("invalid token: unsupported signing algorithm"));
    }
  }
}

// Keys are parsed directly, without a provider. The off-curve case must pass the length check
// first: 43 base64url characters give 258 bits, which is 32 bytes and two spare bits. All "A" is
// zero, and a final "E" makes the last byte 1, so the point is (0, 1), which does not satisfy the
// P-256 equation.
TEST(JWK, RefusesKeysThatAreNotUsable) {
  struct Case {
    std::string name;
    json jwk;
    std::string err;
  } cases[] = {
      {"unknown type", {{"kty", "oct"}, {"k", "c2VjcmV0"}}, "unsupported key type \"oct\""},
      {"wrong curve", {{"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}}, "unsupported EC curve (only P-256)"},
      {"short EC coordinate",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", "AAAA"}, {"y", "AAAA"}},
       "P-256 coordinates must be 32 bytes"},
      {"point off the curve",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", std::string(43, 'A')}, {"y", std::string(42, 'A') + "E"}},
       "invalid EC key"},
      {"RSA without modulus", {{"kty", "RSA"}, {"e", "AQAB"}}, "key member \"n\" is missing"},
      {"Ed448", {{"kty", "OKP"}, {"crv", "Ed448"}, {"x", "AA"}}, "unsupported OKP curve (only Ed25519)"},
  };
  for (const auto& c : cases) {
    auto k = jose::parseJWK(c.jwk);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace velmo::authn
