/*
 * Turns JSON Web Keys into OpenSSL public keys and checks JWS signatures with them. parseJWK picks
 * a builder by key type, and the RSA and EC builders share one path that also validates the
 * finished key; the key is then tagged with the one algorithm it may serve. verifySignature
 * consults that tag through keyFits before any cryptography, converts the signature where OpenSSL
 * expects another form, and runs a one-shot verification. Nothing here keeps state between calls,
 * and OpenSSL objects are held by owning pointers so that early returns release them.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <array>
#include <nlohmann/json.hpp>

#include "authn/jose_impl.h"
#include "base/strings.h"

namespace velmo::authn::jose {
namespace {

// The position of a character is its 6-bit value; decodeChar computes the inverse and must stay in
// step with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the 6-bit value of a character, or -1 outside the URL-safe alphabet; '+', '/' and '='
// therefore all give -1.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// These deleters let unique_ptr call the matching OpenSSL free function; each type has its own,
// and they are not interchangeable.
struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// A Base64url member of the key, decoded; errors name the member.
Result<std::string> member(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return Fail("key member {} is missing", quote(name));
  auto raw = base64URLDecode(it->get<std::string>());
  // An empty string is valid Base64url, so emptiness needs its own test to keep a zero-length
  // number or coordinate out.
  if (!raw || raw->empty()) return Fail("key member {} is not valid base64url", quote(name));
  return *raw;
}

BN toBN(const std::string& bytes) {
  // Reads the bytes as an unsigned big-endian number, the order in which JWK stores integers.
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key of the given OpenSSL type from parameters.
Result<PKey> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder may hold only pointers to the pushed values until this call, so the caller must
  // keep those values alive until then.
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return Fail("invalid {} key", type);
  // Ownership is taken before the check below, so a key that fails it is still freed.
  PKey owned(key);
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Building from parameters does not by itself prove the key sound; this check rejects, for
  // example, an EC point that is not on the curve.
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return Fail("invalid {} key", type);
  return owned;
}

Result<PKey> rsaKey(const nlohmann::json& jwk) {
  auto n = member(jwk, "n");
  if (!n) return Fail(n.error());
  auto e = member(jwk, "e");
  if (!e) return Fail(e.error());
  BN bn = toBN(*n), be = toBN(*e);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  // The pushes do not take over the numbers, so bn and be remain owned here and outlive the
  // fromParams call.
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return Fail("cannot build the RSA key");
  return fromParams("RSA", bld.get());
}

Result<PKey> ecKey(const nlohmann::json& jwk) {
  auto crv = jwk.find("crv");
  // Comparing the JSON value directly also refuses a crv that is not a string, as it equals no
  // text.
  if (crv == jwk.end() || *crv != "P-256") return Fail("unsupported EC curve (only P-256)");
  auto x = member(jwk, "x");
  if (!x) return Fail(x.error());
  auto y = member(jwk, "y");
  if (!y) return Fail(y.error());
  // Coordinates are fixed width with leading zeros kept; a shorter one would shift the boundary
  // between x and y in the joined point.
  if (x->size() != 32 || y->size() != 32) return Fail("P-256 coordinates must be 32 bytes");
  // The uncompressed point encoding: marker byte 4, then x, then y, 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  // prime256v1 is OpenSSL's name for the curve that JWK calls P-256.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return Fail("cannot build the EC key");
  return fromParams("EC", bld.get());
}

Result<PKey> okpKey(const nlohmann::json& jwk) {
  auto crv = jwk.find("crv");
  if (crv == jwk.end() || *crv != "Ed25519") return Fail("unsupported OKP curve (only Ed25519)");
  auto x = member(jwk, "x");
  if (!x) return Fail(x.error());
  if (x->size() != 32) return Fail("Ed25519 public keys must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (key == nullptr) return Fail("cannot build the Ed25519 key");
  return PKey(key);
}

// Returns the member's text, or an empty string when it is absent or not a string.
std::string textMember(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The DER form of an ECDSA signature given as the 64-byte JWS r||s concatenation.
std::optional<std::string> joseToDER(std::string_view sig) {
  // The fixed size is what makes the split at byte 32 unambiguous, as the JWS form carries no
  // lengths of its own.
  if (sig.size() != 64) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, SigDeleter> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, 32, nullptr);
  BIGNUM* ss = BN_bin2bn(p + 32, 32, nullptr);
  // Once ECDSA_SIG_set0 succeeds the signature object owns both numbers; on any failure they are
  // still ours and must be freed here. BN_free accepts null.
  if (!s || r == nullptr || ss == nullptr || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null OpenSSL allocates the buffer, hence the OPENSSL_free below. The length varies: a
  // number whose top bit is set gains a zero byte, so the result can reach 2 + 2 * (2 + 33) = 72
  // bytes.
  int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::optional<std::string> base64URLDecode(std::string_view in) {
  // One leftover character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of the unsigned accumulator harmlessly, since fewer than 8
    // pending bits are ever needed. For "YQ", 24 and 16 give 1552; shifted right by 4 that is 97,
    // 'a', with four zero bits left.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Refusing nonzero leftovers keeps the text form unique: "YR" would otherwise decode to the same
  // byte as "YQ".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray low bits
  return out;
}

std::string base64URLEncode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Pads the last group with zero bits on the right. For "a" (97), the loop emits 97 >> 2 = 24,
  // 'Y', and the remaining two bits become 16, 'Q'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// Names match exactly, case included.
std::optional<Alg> parseAlg(std::string_view name) {
  if (name == "RS256") return Alg::kRS256;
  if (name == "ES256") return Alg::kES256;
  if (name == "EdDSA") return Alg::kEdDSA;
  return std::nullopt;
}

std::string_view algName(Alg alg) {
  switch (alg) {
    case Alg::kRS256:
      return "RS256";
    case Alg::kES256:
      return "ES256";
    case Alg::kEdDSA:
      return "EdDSA";
  }
  return "";
}

Result<JWK> parseJWK(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return Fail("key is not a JSON object");
  std::string kty = textMember(jwk, "kty");
  // Starts as a refusal, so a key type that no branch below handles reaches the common error check
  // with the right message.
  Result<PKey> key = Fail("unsupported key type {}", quote(kty));
  JWK out;
  if (kty == "RSA") {
    key = rsaKey(jwk);
    out.family = Alg::kRS256;
  } else if (kty == "EC") {
    key = ecKey(jwk);
    out.family = Alg::kES256;
  } else if (kty == "OKP") {
    key = okpKey(jwk);
    out.family = Alg::kEdDSA;
  }
  if (!key) return Fail(key.error());
  out.kid = textMember(jwk, "kid");
  out.alg = textMember(jwk, "alg");
  out.use = textMember(jwk, "use");
  // Ownership moves from the unique to a shared pointer, which makes JWK copyable; the free
  // function has to be passed along explicitly.
  out.key = std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free);
  return out;
}

bool keyFits(const JWK& key, Alg alg) {
  // The family comes from the key type, so a token header cannot steer a key into another
  // algorithm.
  if (key.family != alg) return false;
  if (!key.alg.empty() && key.alg != algName(alg)) return false;
  return key.use.empty() || key.use == "sig";
}

bool verifySignature(const JWK& key, Alg alg, std::string_view signingInput, std::string_view signature) {
  // Repeats the fit test, so callers that did not filter keys themselves still get a refusal.
  if (!keyFits(key, alg) || !key.key) return false;
  std::string sig(signature);
  // SHA-256 serves both RS256 and ES256; the EdDSA branch clears it.
  const EVP_MD* md = EVP_sha256();
  switch (alg) {
    case Alg::kRS256:
      if (!EVP_PKEY_is_a(key.key.get(), "RSA")) return false;
      break;
    case Alg::kES256: {
      if (!EVP_PKEY_is_a(key.key.get(), "EC")) return false;
      // OpenSSL verifies ECDSA signatures in DER form, whereas the token carries the two numbers
      // side by side.
      auto der = joseToDER(signature);
      if (!der) return false;
      sig = *der;
      break;
    }
    case Alg::kEdDSA:
      if (!EVP_PKEY_is_a(key.key.get(), "ED25519") || signature.size() != 64) return false;
      md = nullptr;  // Ed25519 hashes internally
      break;
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1) return false;
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value on error, so
  // anything but 1 counts as refusal.
  return rc == 1;
}

}  // namespace velmo::authn::jose
