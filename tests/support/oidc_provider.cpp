/*
 * Acts as an identity provider inside the test process: handle() routes each request to discovery,
 * the key set, sign-in, token exchange or logout. A sign-in travels through codes_: authorize()
 * stores the PKCE challenge, redirect address and client under a random code, and exchange()
 * removes that entry, compares it with the form and builds an ID token through claims(), token()
 * and sign(). Server callbacks and test calls share the keys, discovery document, login and codes
 * under mu_, which is not recursive, so a method holding it must not call one that locks it. A
 * sign-in completes only after enableLogin() and an addKey() for the login's kid.
 */
#include "support/oidc_provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace velmo::testing {
namespace {

using Json = nlohmann::json;

// Aborts the whole process, so callers need no error path after a failed OpenSSL call.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oidc provider: %s\n", what.c_str());
  std::abort();
}

// Reads one number of a key as big-endian bytes. A positive pad fixes the width with leading
// zeros, which EC coordinates need: an x that fits in 31 bytes must still come out as 32. With pad
// 0 the shortest form is used, so an RSA exponent of 65537 gives the three bytes 01 00 01.
std::string bnParam(EVP_PKEY* key, const char* name, int pad) {
  // Starting from null makes OpenSSL allocate the number, which this function must then free.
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
  // d2i_ECDSA_SIG advances the pointer it is given past the bytes it read, hence the separate p.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) die("decoding ECDSA signature");
  unsigned char out[64];
  // DER integers vary in length, while JWS wants fixed halves; a 31-byte r gets one leading zero
  // here so that s still starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(out), 64);
}

// The parameters of a query string or form body, percent-decoded ('+' is a space).
std::map<std::string, std::string> parseParams(std::string_view text) {
  // Applied after the split at '&' and '=', so an encoded %26 or %3D stays inside its name or
  // value. A '%' without two hex digits after it is copied literally.
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::strtol(std::string(in.substr(i + 1, 2)).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> params;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Only the first '=' splits: "a=b=c" gives a the value "b=c". A name without '=' gets an empty
    // value, and a repeated name keeps its last one.
    size_t eq = pair.find('=');
    if (!pair.empty())
      params[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    text = amp == std::string_view::npos ? "" : text.substr(amp + 1);
  }
  return params;
}

// Keeps the unreserved characters of RFC 3986 and writes any other byte as '%' and two hex digits:
// '/' is 0x2F and becomes "%2F". The unsigned c keeps bytes from 0x80 up valid for isalnum and as
// indexes into kHex.
std::string percentEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns two characters per byte, so 16 bytes give 32 characters, none of which needs escaping in
// a URL.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) die("random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

LocalReply oauthError(const std::string& error, const std::string& description) {
  return {400, "application/json", Json{{"error", error}, {"error_description", description}}.dump(), {}};
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Owns pkey and frees it with the last shared_ptr. Once the key is in keys_, only published
// changes, under mu_; that lets sign() use pkey without the lock.
struct OIDCProvider::Key {
  KeyType type;
  EVP_PKEY* pkey = nullptr;
  bool published = true;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Base64 with '-' and '_' for the last two symbols and no '=' padding, as JWS, JWK and PKCE
// require. Three bytes become four characters: 01 00 01 splits into the 6-bit values 0, 16, 0, 1
// and gives "AQAB".
std::string OIDCProvider::base64URL(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3F]);
  }
  // One leftover byte gives two characters and two give three, the missing low bits being zero: a
  // lone 0xFF yields 63 and 48, "_w".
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

// The callback captures this, so the object must stay at one address. The issuer is the server's
// own URL and is known only once the server exists.
OIDCProvider::OIDCProvider() {
  server_ = std::make_unique<LocalHTTPServer>([this](const LocalRequest& r) { return handle(r); });
  issuer_ = server_->url();
}

OIDCProvider::~OIDCProvider() { server_.reset(); }

// Adding a kid again replaces its key; a sign() already under way keeps the old one alive through
// its shared_ptr.
void OIDCProvider::addKey(const std::string& kid, KeyType type, bool publish) {
  auto key = std::make_shared<Key>();
  key->type = type;
  key->published = publish;
  switch (type) {
    case KeyType::kRSA:
      // The bit count is read as a size_t from variadic arguments, so a plain int would have the
      // wrong type.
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
  // Taken only after key generation, so that slow RSA generation does not hold up requests.
  std::lock_guard lock(mu_);
  keys_[kid] = key;
}

// Affects only what keySet() lists: a withdrawn key still signs, which gives tokens whose kid a
// client cannot find. An unknown kid throws std::out_of_range.
void OIDCProvider::publishKey(const std::string& kid, bool publish) {
  std::lock_guard lock(mu_);
  keys_.at(kid)->published = publish;
}

Json OIDCProvider::defaultDiscovery() const {
  return {{"issuer", issuer_},
          {"jwks_uri", jwksURL()},
          {"authorization_endpoint", issuer_ + "/authorize"},
          {"token_endpoint", issuer_ + "/token"},
          {"end_session_endpoint", issuer_ + "/logout"},
          {"response_types_supported", {"code"}},
          {"subject_types_supported", {"public"}},
          {"id_token_signing_alg_values_supported", {"RS256", "ES256", "EdDSA"}}};
}

// An empty optional makes handle() serve defaultDiscovery() again from the next request on.
void OIDCProvider::setDiscovery(std::optional<Json> doc) {
  std::lock_guard lock(mu_);
  discovery_ = std::move(doc);
}

Json OIDCProvider::claims(const std::string& subject, const std::string& audience) const {
  int64_t t = unixNow();
  return {{"iss", issuer_}, {"aud", audience}, {"sub", subject}, {"iat", t}, {"exp", t + 3600}};
}

// Neither the header nor the claims are checked against the key. The lock covers just the lookup,
// and an unknown kid throws std::out_of_range.
std::string OIDCProvider::sign(const Json& header, const Json& claims, const std::string& kid) const {
  std::shared_ptr<Key> key;
  {
    std::lock_guard lock(mu_);
    key = keys_.at(kid);
  }
  std::string input = base64URL(header.dump()) + "." + base64URL(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it; RS256 and ES256 both use
  // SHA-256.
  const EVP_MD* md = key->type == KeyType::kEd25519 ? nullptr : EVP_sha256();
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // The call with a null buffer only asks for the signature size. For ECDSA that is an upper
  // bound, since DER length varies, so sig is cut to the real length after signing.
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

// The lock ends before sign(), which takes the same mutex.
std::string OIDCProvider::token(const Json& claims, const std::string& kid) const {
  KeyType type;
  {
    std::lock_guard lock(mu_);
    type = keys_.at(kid)->type;
  }
  return sign({{"alg", algorithmOf(type)}, {"kid", kid}, {"typ", "JWT"}}, claims, kid);
}

// Lists public parts only, ordered by kid. It locks mu_ itself, so handle() calls it without the
// lock.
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

// Calling it again replaces the login, and codes already issued are then exchanged for the new
// subject and key. The kid is not looked up until exchange().
void OIDCProvider::enableLogin(Login login) {
  std::lock_guard lock(mu_);
  login_ = std::move(login);
}

// The first failing check decides the error, and a code is stored only when all have passed.
// Parameters that are absent read as empty strings.
LocalReply OIDCProvider::authorize(const std::map<std::string, std::string>& q) {
  auto get = [&q](const char* k) { return q.contains(k) ? q.at(k) : std::string(); };
  std::lock_guard lock(mu_);
  if (!login_) return {404, "text/plain", "sign-in is not enabled\n", {}};
  if (get("client_id") != login_->clientID) return oauthError("unauthorized_client", "unknown client_id");
  if (get("response_type") != "code") return oauthError("unsupported_response_type", "only code is supported");
  if (get("code_challenge_method") != "S256" || get("code_challenge").empty())
    return oauthError("invalid_request", "PKCE with S256 is required");
  if (get("redirect_uri").empty()) return oauthError("invalid_request", "redirect_uri is required");
  std::string code = randomHex(16);
  codes_[code] = {get("code_challenge"), get("redirect_uri"), get("client_id")};
  std::string target = get("redirect_uri");
  // A redirect address that already has a query is extended: "/cb" becomes "/cb?code=...",
  // "/cb?x=1" becomes "/cb?x=1&code=...".
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "code=" + code + "&state=" + percentEncode(get("state"));
  return {302, "text/plain", "", {{"Location", target}}};
}

// Works on copies of the pending entry and the login, so the lock is released before token() takes
// it.
LocalReply OIDCProvider::exchange(const std::map<std::string, std::string>& f) {
  auto get = [&f](const char* k) { return f.contains(k) ? f.at(k) : std::string(); };
  Login login;
  PendingCode pending;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(get("code"));
    if (!login_ || get("grant_type") != "authorization_code" || it == codes_.end()) {
      ++exchangesRefused_;
      return oauthError("invalid_grant", "unknown or used code");
    }
    pending = it->second;
    // Erased before the verifier is checked, so a failed attempt uses up the code too, and a retry
    // with the right verifier gets "unknown or used code".
    codes_.erase(it);  // a code is good for one exchange
    login = *login_;
  }
  std::string verifier = get("code_verifier");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // Repeats the client's S256 step, base64url of the SHA-256 of the verifier: 32 bytes give 43
  // characters, compared as text with the stored challenge.
  std::string challenge = base64URL(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  if (verifier.empty() || challenge != pending.challenge || get("client_id") != pending.clientID ||
      get("redirect_uri") != pending.redirectURI) {
    ++exchangesRefused_;
    return oauthError("invalid_grant", "code_verifier, client_id or redirect_uri does not match");
  }
  Json idClaims = claims(login.subject, login.clientID);
  if (!login.username.empty()) idClaims["preferred_username"] = login.username;
  ++tokensIssued_;
  // The access token is opaque, as many providers issue them: only the ID token is a JWT
  // for this client.
  return {200,
          "application/json",
          Json{{"access_token", "opaque-" + randomHex(16)},
               {"token_type", "Bearer"},
               {"expires_in", 3600},
               {"id_token", token(idClaims, login.kid)}}
              .dump(),
          {{"Cache-Control", "no-store"}}};
}

LocalReply OIDCProvider::handle(const LocalRequest& req) {
  // The inner lambda lets every branch return early and still pass through the line below that
  // adds the cross-origin header.
  LocalReply reply = [&]() -> LocalReply {
    std::string_view target = req.path;
    size_t qmark = target.find('?');
    std::string_view path = target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? "" : target.substr(qmark + 1);
    // Browsers send this preflight before some cross-origin requests; it is answered for any path,
    // ahead of the routing.
    if (req.method == "OPTIONS")
      return {204,
              "text/plain",
              "",
              {{"Access-Control-Allow-Methods", "GET, POST"},
               {"Access-Control-Allow-Headers", "Content-Type, Authorization"}}};
    if (path == "/.well-known/openid-configuration") {
      // Held while the document is copied into text; defaultDiscovery() does not lock, so calling
      // it here cannot deadlock.
      std::lock_guard lock(mu_);
      return {200, "application/json", (discovery_ ? *discovery_ : defaultDiscovery()).dump(), {}};
    }
    if (path == "/keys") {
      ++keySetFetches_;
      return {200, "application/json", keySet().dump(), {}};
    }
    if (path == "/authorize") return authorize(parseParams(query));
    if (path == "/token" && req.method == "POST") return exchange(parseParams(req.body));
    if (path == "/logout") {
      auto q = parseParams(query);
      if (q.contains("post_logout_redirect_uri"))
        return {302, "text/plain", "", {{"Location", q["post_logout_redirect_uri"]}}};
      return {200, "text/plain", "signed out\n", {}};
    }
    return {404, "text/plain", "not found\n", {}};
  }();
  reply.headers["Access-Control-Allow-Origin"] = "*";
  return reply;
}

}  // namespace velmo::testing
