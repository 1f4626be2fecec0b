// Outbound calls to an operator's endpoint (audit shipping, runtime-report forwarding): static
// headers and an OAuth 2.0 client-credentials token (RFC 6749, section 4.4).
//
// Thread-safety: TokenSource and EndpointClient may be used from any number of threads; one
// token fetch runs at a time and the others wait for its result.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timeutil.h"
#include "http/client.h"

namespace velmo::http {

struct ClientCredentials {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
};

// Limits of every token request and every request of an EndpointClient.
inline constexpr auto kEndpointConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kEndpointRequestTimeout = std::chrono::seconds(30);

// Fetches access tokens with the client-credentials grant and caches them until shortly before
// they expire. The client authenticates with HTTP Basic first; when the token endpoint refuses
// that (400 or 401), the credentials go as form fields instead, and the style that worked is
// kept. Token requests carry no other header of ours and never follow redirects.
class TokenSource {
 public:
  // A cached token is fetched again when it has less than this left.
  static constexpr auto kExpiryMargin = std::chrono::seconds(10);

  explicit TokenSource(ClientCredentials credentials) : creds_(std::move(credentials)) {}

  // A valid access token: the cached one, or a new one from the token endpoint.
  Result<std::string> Token(const Context& ctx);
  // Forgets token when it is still the cached one (the endpoint refused it).
  void Invalidate(const std::string& token);
  // Token requests made so far (for tests and diagnostics).
  uint64_t Fetches() const;

 private:
  enum class Style { kUnknown, kBasic, kForm };
  Result<ClientResponse> request(const Context& ctx, Style style) const;
  Result<std::string> fetch(const Context& ctx);  // with mu_ held

  const ClientCredentials creds_;
  mutable std::mutex mu_;
  Style style_ = Style::kUnknown;                                // guarded by mu_
  std::string token_;                                            // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> expiry_;  // guarded by mu_; none: never expires
  uint64_t fetches_ = 0;                                         // guarded by mu_
};

// Posts to one configured endpoint: the static headers on every request (replacing any value the
// request had, so a static Authorization header wins over the token), a bearer token when a
// token source is given, our time limits, and no redirects: a 3xx comes back as the answer.
class EndpointClient {
 public:
  EndpointClient(Headers staticHeaders, std::shared_ptr<TokenSource> tokens)
      : headers_(std::move(staticHeaders)), tokens_(std::move(tokens)) {}

  // Sends the request. A 401 answer drops the token it was sent with, so the next request
  // fetches a new one.
  Result<ClientResponse> Do(const Context& ctx, ClientRequest request) const;

  const std::shared_ptr<TokenSource>& Tokens() const { return tokens_; }

 private:
  Headers headers_;
  std::shared_ptr<TokenSource> tokens_;
};

// application/x-www-form-urlencoded encoding of one name or value ("a b/c" -> "a+b%2Fc"), as
// RFC 6749 appendix B asks for form fields and for the client id and secret in HTTP Basic.
std::string formEncode(std::string_view s);

}  // namespace velmo::http
