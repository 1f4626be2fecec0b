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

#include "http/server.h"
#include "server/frontend.h"

namespace velmo::portal {

struct Options {
  // The OIDC issuer the portal signs users in with (empty: none); its origin may be reached
  // from the page when it is not an https one.
  std::string OIDCIssuer;
};

// The "/portal/" route for NewMultiHandler (which also redirects "/portal" to it).
server::Route NewRoute(const Options& opts);

// The Content-Security-Policy of portal answers; styleNonce (when not empty) admits style
// elements that carry it.
std::string ContentSecurityPolicy(const Options& opts, std::string_view styleNonce = "");

}  // namespace velmo::portal
