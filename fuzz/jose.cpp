// Signed tokens (JWT/JOSE). The first byte picks what the rest is:
//   0: a bearer token, checked by an OIDC verifier against a local provider;
//   1: a header and a claims document (JSON, split at the first line feed) that the provider
//      signs with one of its RSA, EC or Ed25519 keys, so the claim checks behind the signature
//      are reached too (iss and aud are filled in when absent);
//   2: a JSON Web Key, then used to check a signature taken from its own text;
//   3: Base64url text, which must decode and re-encode consistently.
// Beyond never failing other than with an error: a token is only accepted with a verified
// signature by the provider's key and with unexpired claims at the fixed clock.
#include <nlohmann/json.hpp>

#include "authn/jose_impl.h"
#include "authn/oidc.h"
#include "fuzz_util.h"
#include "support/oidc_provider.h"

using namespace velmo;
using Json = nlohmann::json;
using velmo::testing::KeyType;
using velmo::testing::OIDCProvider;

namespace {

constexpr const char* kAudience = "velmo-fuzz";
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

struct Fixture {
  OIDCProvider idp;
  std::shared_ptr<const authn::Verifier> verifier;

  Fixture() {
    idp.addKey("rsa", KeyType::kRSA);
    idp.addKey("ec", KeyType::kEC);
    idp.addKey("ed", KeyType::kEd25519);
    Json discovery = idp.defaultDiscovery();
    discovery["id_token_signing_alg_values_supported"] = {"RS256", "ES256", "EdDSA"};
    idp.setDiscovery(discovery);
    authn::OIDCOptions opts;
    opts.Clock = [] { return Time(std::chrono::seconds(kNow)); };
    opts.MinKeyRefresh = std::chrono::hours(24);  // one key fetch for the whole run
    auto v = authn::NewOIDCVerifier(Context::Background(), {idp.issuer(), kAudience, "", std::nullopt}, opts);
    fuzz::check(v.has_value(), "verifier starts", v ? "" : v.error().message());
    verifier = *v;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void bearer(const std::string& token) { (void)fixture().verifier->Verify(Context::Background(), token); }

void signedClaims(uint8_t selector, std::string_view text) {
  auto& f = fixture();
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  Json header = Json::parse(text.substr(0, nl), nullptr, false);
  Json claims = Json::parse(text.substr(nl + 1), nullptr, false);
  if (header.is_discarded() || claims.is_discarded()) return;
  if (claims.is_object()) {
    if (!claims.contains("iss")) claims["iss"] = f.idp.issuer();
    if (!claims.contains("aud")) claims["aud"] = kAudience;
  }
  static const char* kKids[] = {"rsa", "ec", "ed"};
  std::string token = f.idp.sign(header, claims, kKids[(selector >> 2) % 3]);
  auto info = f.verifier->Verify(Context::Background(), token);
  if (!info) return;
  fuzz::check(claims.is_object() && claims["iss"] == f.idp.issuer(), "accepted token has the issuer", token);
  fuzz::check(info->Expiration + std::chrono::minutes(1) >= Time(std::chrono::seconds(kNow)),
              "accepted token is unexpired", token);
}

void webKey(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return;
  auto key = authn::jose::parseJWK(doc);
  if (!key) return;
  std::string sig(text.substr(text.size() / 2));
  for (auto alg : {authn::jose::Alg::kRS256, authn::jose::Alg::kES256, authn::jose::Alg::kEdDSA}) {
    if (!authn::jose::keyFits(*key, alg)) continue;
    fuzz::check(alg == key->family, "a key fits only its own family");
    (void)authn::jose::verifySignature(*key, alg, "e30.e30", sig);
    (void)authn::jose::verifySignature(*key, alg, "e30.e30", std::string(64, '\x01'));
  }
}

void base64(std::string_view text) {
  auto decoded = authn::jose::base64URLDecode(text);
  std::string encoded = authn::jose::base64URLEncode(text);
  auto back = authn::jose::base64URLDecode(encoded);
  fuzz::check(back.has_value() && *back == text, "Base64url round trip", encoded);
  if (decoded) {
    auto again = authn::jose::base64URLDecode(authn::jose::base64URLEncode(*decoded));
    fuzz::check(again == decoded, "decoded bytes re-encode to the same value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      bearer(std::string(text));
      break;
    case 1:
      signedClaims(data[0], text);
      break;
    case 2:
      webKey(text);
      break;
    default:
      base64(text);
      break;
  }
  return 0;
}
