// The Audit Portal: the single-page application built from portal/ and compiled into the
// program, served under /portal/ without a bearer check (the application signs users in itself
// and every call it makes to the reports API carries the token).
//
// Answers carry a Content-Security-Policy that allows scripts only from this origin and no
// inline script. Style elements need the nonce that each copy of index.html carries in its
// meta element "velmo-style-nonce" (the JSON editor adds its styles that way). Hashed assets
// ("assets/...") are cached for a year; index.html is never served from a cache without asking.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "http/server.h"
#include "server/frontend.h"

namespace velmo::portal {

struct Options {
  // The OIDC issuer the portal signs users in with (empty: none): the page reads its discovery
  // document, so the issuer's origin may be reached from the page.
  std::string OIDCIssuer;
  // The provider's token endpoint, where the page exchanges its sign-in code (empty: unknown);
  // its origin may be reached from the page too, and no other.
  std::string TokenEndpoint;
};

// The "/portal/" route for NewMultiHandler (which also redirects "/portal" to it).
server::Route NewRoute(const Options& opts);

// The Content-Security-Policy of portal answers; styleNonce (when not empty) admits style
// elements that carry it. connect-src names this origin, the issuer's and the token
// endpoint's (http and https URLs only), never a whole scheme.
std::string ContentSecurityPolicy(const Options& opts, std::string_view styleNonce = "");

// The "token_endpoint" of the issuer's discovery document (<issuer>/.well-known/openid-configuration).
// Errors read "discovering the token endpoint of OIDC provider %q: ..."; a document without an
// http or https token endpoint is one.
Result<std::string> DiscoverTokenEndpoint(const Context& ctx, const std::string& issuer,
                                          Duration timeout = std::chrono::seconds(10));

}  // namespace velmo::portal
