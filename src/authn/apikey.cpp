// API key tokens, their hashes, and the verifier that resolves them through the admin store.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "authn/authn.h"

namespace velmo::authn {
namespace {

// Only HasForm tests this prefix; Verify hashes whatever it gets. With another value, keys issued
// earlier would still hash the same, but HasForm would no longer claim them.
constexpr std::string_view kPrefix = "velmo_";
constexpr size_t kRandomBytes = 32;

// Writes two digits per byte, high half first, so 0xA7 becomes "a7".
std::string hexLower(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

class APIKeyVerifier : public Verifier {
 public:
  explicit APIKeyVerifier(APIKeyLookup lookup) : lookup_(std::move(lookup)) {}

  Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const override {
    auto identity = lookup_(ctx, hashToken(token));
    if (!identity) return Fail(identity.error().Wrap("looking up api key"));
    // The lookup succeeded but found no identity, which is kept apart from a failed lookup above.
    if (!*identity) return Fail(invalidToken("invalid or revoked API key"));
    TokenInfo info;
    info.UserID = **identity;
    // Counted afresh from each verification, so it sets no limit on the life of the key itself.
    info.Expiration = now() + std::chrono::hours(24);
    return info;
  }

  bool HasForm(std::string_view token) const override { return token.starts_with(kPrefix); }

 private:
  APIKeyLookup lookup_;
};

}  // namespace

Error invalidToken(std::string_view detail) {
  return Error(fmt::format("{}: {}", kInvalidToken, detail), ErrorKind::kInvalidToken);
}

// The result has 70 characters: 6 of prefix and 64 hex digits for the 32 random bytes.
Result<std::string> generateAPIKeyToken() {
  std::array<unsigned char, kRandomBytes> buf{};
  // Any result but 1 means buf can't be used as a key, so no token is made from it.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    const char* why = ERR_reason_error_string(ERR_get_error());
    return Fail("generating api key: {}", why != nullptr ? why : "the random source failed");
  }
  return std::string(kPrefix) + hexLower(buf.data(), buf.size());
}

// Hashes the whole token, prefix included; the SHA-256 digest of 32 bytes gives 64 hex digits.
std::string hashToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return hexLower(digest.data(), len);
}

std::shared_ptr<const Verifier> NewAPIKeyVerifier(APIKeyLookup lookup) {
  return std::make_shared<APIKeyVerifier>(std::move(lookup));
}

}  // namespace velmo::authn
