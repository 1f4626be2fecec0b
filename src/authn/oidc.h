// The OpenID Connect ID-token verifier.
//
// Built once: it fetches the issuer's discovery document (<issuer>/.well-known/openid-configuration),
// whose "issuer" must equal the configured issuer, and remembers its "jwks_uri" and signing
// algorithms. Signing keys are fetched on first use and fetched again when a token names a key id
// that the cached set lacks (at most once per OIDCOptions::MinKeyRefresh, so tokens with made-up
// key ids cannot turn every request into a fetch).
//
// A token is accepted when its header names RS256, ES256 or EdDSA (and the provider lists that
// algorithm, RS256 alone when it lists none), a key of the matching type verifies the signature,
// "iss" equals the issuer, "aud" contains the audience, "sub" is present, and the token has not
// expired ("exp", and "nbf" when present, with OIDCOptions::Leeway of clock skew). "alg" none,
// an algorithm that does not fit the key and unknown critical headers are refused.
#pragma once

#include <functional>
#include <memory>

#include "authn/authn.h"

namespace velmo::authn {

struct OIDCOptions {
  Duration Leeway = std::chrono::minutes(1);
  Duration MinKeyRefresh = std::chrono::seconds(10);
  Duration HTTPTimeout = std::chrono::seconds(10);
  std::function<Time()> Clock;  // the current time; empty: the system clock
};

// Runs discovery; errors read "discovering OIDC provider at %q: ..." (the issuer).
Result<std::shared_ptr<const Verifier>> NewOIDCVerifier(const Context& ctx, const config::OIDCConfig& oidc,
                                                        OIDCOptions options = {});

}  // namespace velmo::authn
