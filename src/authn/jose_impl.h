// Signed-token building blocks: Base64url, JSON Web Keys as OpenSSL public keys, and signature
// checks for the algorithms the OIDC verifier accepts (RS256, ES256, EdDSA with Ed25519).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::authn::jose {

// Decodes unpadded Base64url (RFC 4648 section 5); nothing for any other character, padding
// included, or an impossible length.
std::optional<std::string> base64URLDecode(std::string_view in);
std::string base64URLEncode(std::string_view in);

enum class Alg { kRS256, kES256, kEdDSA };

// "RS256", "ES256" and "EdDSA"; nothing for every other name ("none" included).
std::optional<Alg> parseAlg(std::string_view name);
std::string_view algName(Alg alg);

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// One public signing key from a key set.
struct JWK {
  std::string kid;
  std::string alg;           // the key's "alg" member, empty when absent
  std::string use;           // the key's "use" member, empty when absent
  Alg family = Alg::kRS256;  // the only algorithm this key can verify
  std::shared_ptr<EVP_PKEY> key;
};

// Builds a key from an RSA (n, e), EC P-256 (x, y) or OKP Ed25519 (x) JWK. Other key types and
// curves, malformed members and points off the curve are errors.
Result<JWK> parseJWK(const nlohmann::json& jwk);

// True when the key may verify a token signed with alg: same family, and the key's own "alg"
// and "use" members, when present, agree.
bool keyFits(const JWK& key, Alg alg);

// Checks a JWS signature over signingInput ("<header>.<payload>"). ES256 signatures are the
// 64-byte r||s form of JWS; Ed25519 signatures are 64 bytes.
bool verifySignature(const JWK& key, Alg alg, std::string_view signingInput, std::string_view signature);

}  // namespace velmo::authn::jose
