/*
 * Pins down what callers see of API keys, verifier assembly and the Base64url codec, down to exact
 * error texts and kinds. A lookup over an in-memory table stands in for the admin store; its
 * entries are filed under hashToken output, because the verifier asks by hash and not by token.
 * OIDC discovery runs against a loopback address that is expected to fail and against a local test
 * provider that signs its own tokens.
 */
#include "authn/authn.h"

#include <gtest/gtest.h>

#include "authn/jose_impl.h"
#include "support/oidc_provider.h"

namespace velmo::authn {
namespace {

TEST(APIKeyToken, FormatAndUniqueness) {
  auto a = generateAPIKeyToken();
  auto b = generateAPIKeyToken();
  // Stops the test here if either call failed, since the checks below dereference both results.
  ASSERT_TRUE(a && b);
  // 6 characters of "velmo_" plus 64 hex digits, which spell 32 bytes.
  ASSERT_EQ(a->size(), 70u);
  EXPECT_TRUE(a->starts_with("velmo_"));
  // The search starts at position 6 because the prefix itself holds letters that are not hex
  // digits.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 6), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// Fixed digests guard the stored form: if hashToken changed, keys already stored under their old
// hash would stop resolving.
TEST(APIKeyToken, HashIsSHA256OfTheWholeToken) {
  struct Case {
    std::string token, hash;
  } cases[] = {
      {"velmo_" + std::string(64, '0'), "cd7661ab55d79aa4c3ce583d7c86650ff7a8d4a1fa65c7287416d6d2ee89332d"},
      // the prefix is part of what is hashed
      {std::string(64, '0'), "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashToken(c.token), c.hash) << c.token;
}

// A lookup over a fixed table of hashes; "boom" fails like a broken store.
APIKeyLookup tableLookup(std::map<std::string, std::string> byHash) {
  // The table is captured by value, so the returned lookup stays valid after the argument is gone.
  return [byHash](const Context&, const std::string& hash) -> Result<std::optional<std::string>> {
    if (byHash.contains(hash) && byHash.at(hash) == "boom") return Fail("database is locked");
    if (byHash.contains(hash)) return std::optional<std::string>(byHash.at(hash));
    return std::optional<std::string>();
  };
}

TEST(APIKeyVerifier, ResolvesKnownKeysOnly) {
  auto v = NewAPIKeyVerifier(tableLookup({{hashToken("good"), "alice"}, {hashToken("broken"), "boom"}}));
  auto ctx = Context::Background();

  auto ok = v->Verify(ctx, "good");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->UserID, "alice");
  EXPECT_TRUE(ok->Scopes.empty());
  EXPECT_TRUE(ok->Extra.empty());
  auto ahead = ok->Expiration - now();
  EXPECT_GT(ahead, std::chrono::hours(23));
  // The expiration was computed before this now(), so the remaining time can equal 24 hours but
  // not exceed it.
  EXPECT_LE(ahead, std::chrono::hours(24));

  auto unknown = v->Verify(ctx, "velmo_" + std::string(64, '1'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid token: invalid or revoked API key");
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kInvalidToken);

  auto broken = v->Verify(ctx, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "looking up api key: database is locked");
  // A store failure must not look like a bad credential, because kInvalidToken is what the front
  // end turns into a 401.
  EXPECT_NE(broken.error().kind(), ErrorKind::kInvalidToken);
}

TEST(BuildVerifier, DisabledOrNothingToCheckWith) {
  auto ctx = Context::Background();
  config::OIDCConfig unreachable{"http://127.0.0.1:1", "client", "", std::nullopt};

  auto off = BuildVerifier(ctx, false, unreachable, tableLookup({}));
  ASSERT_TRUE(off) << off.error().message();  // the issuer is never contacted
  // Success holding a null pointer is how switched-off authentication is told apart from a failed
  // build.
  EXPECT_EQ(*off, nullptr);

  // Enabled without any way to check a token is a startup error, not a verifier that refuses or
  // accepts everyone.
  auto none = BuildVerifier(ctx, true, std::nullopt, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "auth.enabled is true but no verification method is available (no auth.oidc configured and no admin "
            "store to check API keys against)");

  // A usable API key lookup does not rescue the build: failed discovery fails it as a whole.
  auto down = BuildVerifier(ctx, true, unreachable, tableLookup({}));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(
      "building OIDC verifier: discovering OIDC provider at \"http://127.0.0.1:1\": GET "
      "\"http://127.0.0.1:1/.well-known/openid-configuration\": "))
      << down.error().message();
}

TEST(BuildVerifier, APIKeyFirstThenOIDC) {
  velmo::testing::OIDCProvider idp;
  idp.addKey("k1", velmo::testing::KeyType::kEC);
  auto ctx = Context::Background();
  config::OIDCConfig oidc{idp.issuer(), "velmo", "", std::nullopt};
  auto v =
      BuildVerifier(ctx, true, oidc, tableLookup({{hashToken("velmo_key"), "svc"}, {hashToken("broken"), "boom"}}));
  ASSERT_TRUE(v) << v.error().message();

  struct Case {
    std::string token, user, err;
  } cases[] = {
      {"velmo_key", "svc", ""},
      {idp.token(idp.claims("sub-1", "velmo"), "k1"), "sub-1", ""},
      // an unknown key is refused as a key, not as a malformed JWT
      {"velmo_" + std::string(64, '2'), "", "invalid token: invalid or revoked API key"},
      {"broken", "", "invalid token: malformed jwt: expected 3 parts, got 1"},
  };
  // An empty err marks a row whose token must be accepted as user; the other rows must be refused
  // with exactly that text.
  for (const auto& c : cases) {
    auto r = (*v)->Verify(ctx, c.token);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->UserID, c.user);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidToken);
    }
  }
}

TEST(Jose, Base64URLDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"YQ==", std::nullopt},  // padding is not part of the JWS form
      {"Y", std::nullopt},
      {"YR", std::nullopt},  // stray low bits
      {"YW+j", std::nullopt},
      {"YW/j", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jose::base64URLDecode(c.in), c.out) << c.in;
    // Strict decoding leaves one spelling per byte string, so encoding the result must give back
    // the input.
    if (c.out) {
      EXPECT_EQ(jose::base64URLEncode(*c.out), c.in);
    }
  }
}

}  // namespace
}  // namespace velmo::authn
