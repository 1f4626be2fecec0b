#include "support/oidc_provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmo::testing {
namespace {

using Json = nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oidc provider: %s\n", what.c_str());
  std::abort();
}

std::string bnParam(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) die(std::string("reading ") + name);
  std::vector<unsigned char> buf(pad > 0 ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn)));
  if (pad > 0) {
    BN_bn2binpad(bn, buf.data(), pad);
  } else {
    BN_bn2bin(bn, buf.data());
  }
  BN_free(bn);
  return std::string(buf.begin(), buf.end());
}

// Converts a DER ECDSA signature to the 64-byte r||s form of JWS.
std::string derToJose(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) die("decoding ECDSA signature");
  unsigned char out[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(out), 64);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct OIDCProvider::Key {
  KeyType type;
  EVP_PKEY* pkey = nullptr;
  bool published = true;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::string OIDCProvider::base64URL(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

std::string OIDCProvider::algorithmOf(KeyType type) {
  switch (type) {
    case KeyType::kRSA:
      return "RS256";
    case KeyType::kEC:
      return "ES256";
    case KeyType::kEd25519:
      return "EdDSA";
  }
  return "";
}

OIDCProvider::OIDCProvider() {
  server_ = std::make_unique<LocalHTTPServer>([this](const LocalRequest& r) { return handle(r); });
  issuer_ = server_->url();
}

OIDCProvider::~OIDCProvider() { server_.reset(); }

void OIDCProvider::addKey(const std::string& kid, KeyType type, bool publish) {
  auto key = std::make_shared<Key>();
  key->type = type;
  key->published = publish;
  switch (type) {
    case KeyType::kRSA:
      key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::kEC:
      key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kEd25519:
      key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key->pkey == nullptr) die("generating a key");
  std::lock_guard lock(mu_);
  keys_[kid] = key;
}

void OIDCProvider::publishKey(const std::string& kid, bool publish) {
  std::lock_guard lock(mu_);
  keys_.at(kid)->published = publish;
}

Json OIDCProvider::defaultDiscovery() const {
  return {{"issuer", issuer_},
          {"jwks_uri", jwksURL()},
          {"authorization_endpoint", issuer_ + "/authorize"},
          {"token_endpoint", issuer_ + "/token"},
          {"response_types_supported", {"code"}},
          {"subject_types_supported", {"public"}},
          {"id_token_signing_alg_values_supported", {"RS256", "ES256", "EdDSA"}}};
}

void OIDCProvider::setDiscovery(std::optional<Json> doc) {
  std::lock_guard lock(mu_);
  discovery_ = std::move(doc);
}

Json OIDCProvider::claims(const std::string& subject, const std::string& audience) const {
  int64_t t = unixNow();
  return {{"iss", issuer_}, {"aud", audience}, {"sub", subject}, {"iat", t}, {"exp", t + 3600}};
}

std::string OIDCProvider::sign(const Json& header, const Json& claims, const std::string& kid) const {
  std::shared_ptr<Key> key;
  {
    std::lock_guard lock(mu_);
    key = keys_.at(kid);
  }
  std::string input = base64URL(header.dump()) + "." + base64URL(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = key->type == KeyType::kEd25519 ? nullptr : EVP_sha256();
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key->pkey) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, in, input.size()) != 1)
    die("signing");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) != 1) die("signing");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (key->type == KeyType::kEC) sig = derToJose(sig);
  return input + "." + base64URL(sig);
}

std::string OIDCProvider::token(const Json& claims, const std::string& kid) const {
  KeyType type;
  {
    std::lock_guard lock(mu_);
    type = keys_.at(kid)->type;
  }
  return sign({{"alg", algorithmOf(type)}, {"kid", kid}, {"typ", "JWT"}}, claims, kid);
}

Json OIDCProvider::keySet() const {
  Json keys = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& [kid, key] : keys_) {
    if (!key->published) continue;
    Json jwk = {{"kid", kid}, {"use", "sig"}, {"alg", algorithmOf(key->type)}};
    switch (key->type) {
      case KeyType::kRSA:
        jwk["kty"] = "RSA";
        jwk["n"] = base64URL(bnParam(key->pkey, OSSL_PKEY_PARAM_RSA_N, 0));
        jwk["e"] = base64URL(bnParam(key->pkey, OSSL_PKEY_PARAM_RSA_E, 0));
        break;
      case KeyType::kEC:
        jwk["kty"] = "EC";
        jwk["crv"] = "P-256";
        jwk["x"] = base64URL(bnParam(key->pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32));
        jwk["y"] = base64URL(bnParam(key->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
        break;
      case KeyType::kEd25519: {
        unsigned char raw[32];
        size_t len = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key->pkey, raw, &len) != 1) die("reading Ed25519 key");
        jwk["kty"] = "OKP";
        jwk["crv"] = "Ed25519";
        jwk["x"] = base64URL(std::string(reinterpret_cast<char*>(raw), len));
        break;
      }
    }
    keys.push_back(jwk);
  }
  return {{"keys", keys}};
}

LocalReply OIDCProvider::handle(const LocalRequest& req) {
  if (req.path == "/.well-known/openid-configuration") {
    std::lock_guard lock(mu_);
    return {200, "application/json", (discovery_ ? *discovery_ : defaultDiscovery()).dump(), {}};
  }
  if (req.path == "/keys") {
    ++keySetFetches_;
    return {200, "application/json", keySet().dump(), {}};
  }
  return {404, "text/plain", "not found\n", {}};
}

}  // namespace velmo::testing
