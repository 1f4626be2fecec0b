// Caller authentication: API key tokens and their hashes, and the bearer-token verifier that
// accepts either an API key known to the admin store or an OpenID Connect ID token.
//
// Refusals carry ErrorKind::kInvalidToken and read "invalid token: <why>"; the HTTP front end
// answers them with 401. Other errors (an admin store that cannot be read) are server errors.
// Neither a token nor its hash ever appears in an error message or a log line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"

namespace velmo::authn {

// What a verifier learned about an accepted token.
struct TokenInfo {
  std::string UserID;  // the caller's identity name
  Time Expiration;
  std::vector<std::string> Scopes;           // always empty
  std::map<std::string, std::string> Extra;  // OIDC only: "sub" and "email"
  // Set for a caller that is no identity of the admin store: it acts under this role, or
  // unrestricted when empty (see MapOIDCSubjects).
  std::optional<std::string> Role;
};

// Thread-safety: Verify may be called from any number of threads at once.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const = 0;
  // Whether the token has this verifier's form (an API key, a JWT); when several verifiers
  // refuse a token, the refusal of the one whose form it has is the one the caller sees.
  virtual bool HasForm(std::string_view token) const {
    (void)token;
    return true;
  }
};

// Resolves an API key hash to the identity name of an active key of an enabled identity;
// nothing when there is no such key. The admin store's APIKeyIdentity.
using APIKeyLookup = std::function<Result<std::optional<std::string>>(const Context& ctx, const std::string& hash)>;

// An identity of the admin store as the mapping of OpenID Connect subjects needs it.
struct KnownIdentity {
  std::string Kind;  // "api_key", "oidc", "service"
  bool Enabled = true;
};
// The identity of that name; nothing when there is none. The admin store's FindIdentity.
using IdentityLookup = std::function<Result<std::optional<KnownIdentity>>(const Context& ctx, const std::string& name)>;

// The text every refusal starts with.
inline constexpr std::string_view kInvalidToken = "invalid token";

// "invalid token: <detail>" with ErrorKind::kInvalidToken.
Error invalidToken(std::string_view detail);

// Assembles the verifier: nothing (and no error) when enabled is false; otherwise the API-key
// verifier when a lookup is given, then the OIDC verifier when oidc is given (discovery runs
// now: "building OIDC verifier: discovering OIDC provider at %q: ..."), its subjects mapped onto
// identities through identities when given (MapOIDCSubjects). The first verifier that accepts a
// token decides; when all refuse, the refusal of the verifier whose form the token has.
Result<std::shared_ptr<const Verifier>> BuildVerifier(const Context& ctx, bool enabled,
                                                      const std::optional<config::OIDCConfig>& oidc,
                                                      APIKeyLookup lookup, IdentityLookup identities = nullptr);

// Maps the identity that an OpenID Connect token names onto the admin store: a token maps only
// onto an identity of kind oidc. Any other name (no such identity, or one of another kind) is an
// unknown subject, handled as unknownSubjects says: "deny" refuses it with ErrorKind::kForbidden
// ("identity %q is not an OIDC identity of this server ..."), "role:<name>" lets it act under
// that role, "unrestricted" lets it act without restrictions. Lookup failures are server errors.
std::shared_ptr<const Verifier> MapOIDCSubjects(std::shared_ptr<const Verifier> oidc, IdentityLookup identities,
                                                std::string unknownSubjects);

// A verifier that resolves API keys through lookup: user id is the identity name, expiration
// one day ahead. Unknown, revoked or disabled keys: "invalid token: invalid or revoked API key";
// lookup failures:
// "looking up api key: ..." (not an invalid-token error).
std::shared_ptr<const Verifier> NewAPIKeyVerifier(APIKeyLookup lookup);

// Tries the verifiers in order (see BuildVerifier).
std::shared_ptr<const Verifier> Combine(std::vector<std::shared_ptr<const Verifier>> chain);

// A new API key token: "velmo_" and 64 lower-case hex digits from a cryptographic random
// source. Fails with "generating api key: ..." when the random source does.
Result<std::string> generateAPIKeyToken();

// The stored form of a token: lower-case hex SHA-256 of the whole token text.
std::string hashToken(std::string_view token);

}  // namespace velmo::authn
