/*
 * Verifies OpenID Connect ID tokens. Construction reads the provider's discovery document once and
 * fixes the key set address and the accepted algorithms; signing keys are fetched when the first
 * token needs them. A token then passes through decoding, header, signature and claim checks in
 * that order, and its claims become a TokenInfo. The key set is the shared mutable state: an
 * immutable snapshot behind a mutex, replaced as a whole when a token cannot be matched to a key,
 * with refreshes serialized and rate limited.
 */
#include "authn/oidc.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "authn/jose_impl.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/client.h"

namespace velmo::authn {
namespace {

using jose::Alg;
using Json = nlohmann::json;

// Not modified once published, so verifying threads can read a snapshot without a lock; the
// pointer's identity also tells one fetch from another.
struct KeySet {
  std::vector<jose::JWK> keys;
};

Result<Json> fetchJSON(const Context& ctx, const std::string& url, Duration timeout) {
  auto resp = http::Get(ctx, url, timeout);
  if (!resp) return Fail(resp.error());
  // Addresses go through RedactURL before they enter an error text.
  if (resp->Status != 200) return Fail("GET {}: unexpected status {}", quote(RedactURL(url)), resp->Status);
  // With exceptions turned off, a syntax error yields a discarded value, which the next test must
  // catch before the document is used.
  Json doc = Json::parse(resp->Body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail("GET {}: response is not a JSON object", quote(RedactURL(url)));
  return doc;
}

// A claim that is missing and one that is not a string both read as empty, so callers treat them
// alike.
std::string stringClaim(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// NumericDate claims are held to +-9e9 seconds (October 1684 to March 2255): inside the span of the
// nanosecond clock, with room for the leeway added to them. A later expiry or start is read as
// that far date, which the checks treat the same way.
constexpr double kMaxNumericDate = 9e9;

// A NumericDate claim as a time; nothing when absent or not a finite number.
std::optional<Time> timeClaim(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double secs = it->get<double>();
  if (!std::isfinite(secs)) return std::nullopt;
  // A 64-bit nanosecond count ends near 9.22e9 seconds, so an exp of 1e12 would overflow the
  // conversion; it becomes 9e9 instead.
  secs = std::clamp(secs, -kMaxNumericDate, kMaxNumericDate);
  return Time(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs)));
}

// Accepts "aud" as a single string or as an array in which one entry equals the audience, so ["a",
// "velmo"] passes for "velmo". Entries that are not strings are ignored, and a missing claim
// leaves the list empty and fails.
Status checkAudience(const Json& claims, const std::string& audience) {
  auto it = claims.find("aud");
  std::vector<std::string> auds;
  if (it != claims.end() && it->is_string()) {
    auds.push_back(it->get<std::string>());
  } else if (it != claims.end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_string()) auds.push_back(a.get<std::string>());
  }
  for (const auto& a : auds)
    if (a == audience) return {};
  return Fail("expected audience {} got {}", quote(audience), list(auds));
}

// Two mutexes divide the work: fetchMu_ serializes key fetches and is held across the HTTP
// request, mu_ covers brief reads and writes of the snapshot. Where both are held, fetchMu_ is
// taken first; reversing that could deadlock.
class OIDCVerifier : public Verifier {
 public:
  OIDCVerifier(config::OIDCConfig cfg, OIDCOptions opts, std::string jwksURI, std::set<Alg> algs)
      : cfg_(std::move(cfg)), opts_(std::move(opts)), jwksURI_(std::move(jwksURI)), algs_(std::move(algs)) {
    // Fills in the real clock when none was supplied, so later code can call it without a test.
    if (!opts_.Clock) opts_.Clock = [] { return now(); };
  }

  Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const override {
    auto claims = verifiedClaims(ctx, token);
    if (!claims) return Fail(invalidToken(claims.error().message()));
    TokenInfo info;
    std::string sub = stringClaim(*claims, "sub");
    // A configured identity claim is binding: if the token lacks it, the token is refused and does
    // not fall back to another name.
    if (!cfg_.IdentityClaim.empty()) {
      info.UserID = stringClaim(*claims, cfg_.IdentityClaim.c_str());
      if (info.UserID.empty())
        return Fail(
            invalidToken(fmt::format("the token has no string claim {} (auth.oidc.identity_claim) to name its "
                                     "identity",
                                     quote(cfg_.IdentityClaim))));
    } else {
      std::string username = stringClaim(*claims, "preferred_username");
      // checkClaims has already refused an empty subject, so the user id cannot be empty here.
      info.UserID = username.empty() ? sub : username;
    }
    // The dereference relies on checkClaims having refused tokens without a usable exp.
    info.Expiration = *timeClaim(*claims, "exp");
    info.Extra["sub"] = sub;
    info.Extra["email"] = stringClaim(*claims, "email");
    return info;
  }

  // A JWT: three dot-separated parts.
  bool HasForm(std::string_view token) const override { return std::count(token.begin(), token.end(), '.') == 2; }

 private:
  // The token's claims once its signature, issuer, audience, subject and times check out.
  Result<Json> verifiedClaims(const Context& ctx, const std::string& token) const {
    auto parts = split(token, '.');
    // The count is tested before parts[0] to parts[2] are read.
    if (parts.size() != 3) return Fail("malformed jwt: expected 3 parts, got {}", parts.size());
    auto headerText = jose::base64URLDecode(parts[0]);
    auto payloadText = jose::base64URLDecode(parts[1]);
    auto signature = jose::base64URLDecode(parts[2]);
    if (!headerText || !payloadText || !signature) return Fail("malformed jwt: invalid base64url encoding");
    // Nesting depth is checked on the raw text, ahead of the parser that would have to build the
    // nested values.
    for (const std::string* part : {&*headerText, &*payloadText})
      if (auto depth = CheckJSONDepth(*part); !depth) return Fail(depth.error().Wrap("malformed jwt"));
    Json header = Json::parse(*headerText, nullptr, false);
    Json claims = Json::parse(*payloadText, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return Fail("malformed jwt: header is not a JSON object");
    if (claims.is_discarded() || !claims.is_object()) return Fail("malformed jwt: payload is not a JSON object");

    auto alg = checkHeader(header);
    if (!alg) return Fail(alg.error());
    // The signature covers the encoded text exactly as received; re-encoding the parsed JSON could
    // change bytes and break verification.
    std::string signingInput = parts[0] + "." + parts[1];
    // Claims are judged only after the signature holds, so nothing in an unproven payload
    // influences the outcome.
    if (auto st = checkSignature(ctx, header, *alg, signingInput, *signature); !st) return Fail(st.error());
    if (auto st = checkClaims(claims); !st) return Fail(st.error());
    return claims;
  }

  Result<Alg> checkHeader(const Json& header) const {
    auto a = header.find("alg");
    std::string name = a != header.end() && a->is_string() ? a->get<std::string>() : std::string();
    auto alg = jose::parseAlg(name);
    // A missing or non-string alg arrives as an empty name and is refused here too, as is a known
    // algorithm the provider did not list.
    if (!alg || !algs_.contains(*alg)) return Fail("unsupported signing algorithm {}", quote(name));
    // JWS requires a recipient to refuse critical extensions it does not understand, and none are
    // implemented here.
    if (header.contains("crit")) return Fail("unsupported critical header parameters");
    return *alg;
  }

  Status checkSignature(const Context& ctx, const Json& header, Alg alg, const std::string& input,
                        const std::string& signature) const {
    std::string kid = stringClaim(header, "kid");
    auto keys = currentKeys();
    // No snapshot exists until the first successful fetch, so the first token pays for it.
    if (!keys) {
      auto fetched = refreshKeys(ctx, nullptr);
      if (!fetched) return Fail(fetched.error());
      keys = *fetched;
    }
    // Tries the keys that match the token's key id and algorithm; without a key id, each fitting
    // key is tried. sawKey reports whether there was a candidate at all, which separates an
    // unknown key from a bad signature.
    auto attempt = [&](const KeySet& set, bool& sawKey) {
      for (const auto& k : set.keys) {
        if (!kid.empty() && k.kid != kid) continue;
        if (!jose::keyFits(k, alg)) continue;
        sawKey = true;
        if (jose::verifySignature(k, alg, input, signature)) return true;
      }
      return false;
    };
    bool sawKey = false;
    if (attempt(*keys, sawKey)) return {};
    // An unknown key id may mean the provider rotated its keys; a known one means a bad signature.
    if (!sawKey || kid.empty()) {
      // Passing the snapshot just tried lets refreshKeys notice that another thread has already
      // replaced it.
      auto fetched = refreshKeys(ctx, keys);
      if (!fetched) return Fail(fetched.error());
      // The same pointer means no newer set was obtained, so a second attempt would repeat the
      // first.
      if (*fetched != keys) {
        // Reset so that the final error describes the newer set and not the old one.
        sawKey = false;
        if (attempt(**fetched, sawKey)) return {};
      }
    }
    if (!sawKey && !kid.empty()) return Fail("no {} signing key with id {}", jose::algName(alg), quote(kid));
    if (!sawKey) return Fail("no {} signing key", jose::algName(alg));
    return Fail("failed to verify signature");
  }

  Status checkClaims(const Json& claims) const {
    std::string iss = stringClaim(claims, "iss");
    // The comparison is exact, so even a trailing slash makes a difference.
    if (iss != cfg_.Issuer)
      return Fail("id token issued by a different provider, expected {} got {}", quote(RedactURL(cfg_.Issuer)),
                  quote(RedactURL(iss)));
    if (auto st = checkAudience(claims, cfg_.Audience); !st) return st;
    if (stringClaim(claims, "sub").empty()) return Fail("id token has no subject");
    auto exp = timeClaim(claims, "exp");
    if (!exp) return Fail("id token has no valid expiry (exp)");
    Time t = opts_.Clock();
    // Leeway extends the expiry: with 60 seconds of it, a token expiring at 1000 still passes at
    // 1060 and fails just after.
    if (t > *exp + opts_.Leeway) return Fail("token is expired (expiry: {})", formatRFC3339(*exp));
    // The start time is optional. The same 60 seconds admit a token with nbf 1000 from 940 on.
    if (auto nbf = timeClaim(claims, "nbf"); nbf && t + opts_.Leeway < *nbf)
      return Fail("token is not valid yet (not before: {})", formatRFC3339(*nbf));
    return {};
  }

  // Copies the pointer under the lock; the copy keeps the snapshot alive even if a refresh
  // replaces it meanwhile.
  std::shared_ptr<const KeySet> currentKeys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }

  // Fetches the key set unless another caller already replaced `seen` or the last fetch was too
  // recent; returns the set to use.
  Result<std::shared_ptr<const KeySet>> refreshKeys(const Context& ctx, std::shared_ptr<const KeySet> seen) const {
    // Threads that need new keys queue here, and those that waited usually find the work done at
    // the next check.
    std::lock_guard fetching(fetchMu_);
    {
      std::lock_guard lock(mu_);
      // Also covers the first fetch: a caller that passed null gets the set another thread stored
      // while it waited.
      if (keys_ != seen) return keys_;
      // Bounds how often tokens with made-up key ids can trigger requests to the provider.
      if (keys_ && opts_.Clock() - lastFetch_ < opts_.MinKeyRefresh) return keys_;
    }
    // Runs without mu_, so threads whose keys are already present keep verifying during a slow
    // request.
    auto fetched = fetchKeys(ctx);
    std::lock_guard lock(mu_);
    // Recorded for failures too, so while an older set exists a failing provider is not asked
    // again before MinKeyRefresh has passed. The older set stays in place.
    lastFetch_ = opts_.Clock();
    if (!fetched) return Fail(fetched.error());
    keys_ = *fetched;
    return keys_;
  }

  Result<std::shared_ptr<const KeySet>> fetchKeys(const Context& ctx) const {
    auto doc = fetchJSON(ctx, jwksURI_, opts_.HTTPTimeout);
    if (!doc) return Fail(doc.error().Wrap("fetching signing keys"));
    auto set = std::make_shared<KeySet>();
    auto keys = doc->find("keys");
    if (keys == doc->end() || !keys->is_array())
      return Fail("fetching signing keys: no \"keys\" array in {}", quote(RedactURL(jwksURI_)));
    for (const auto& k : *keys) {
      auto jwk = jose::parseJWK(k);
      // An unusable entry does not cost the others. If none remain, the set is empty but not null,
      // and tokens fail for want of a key.
      if (jwk) set->keys.push_back(std::move(*jwk));  // keys of other types or uses are skipped
    }
    return std::shared_ptr<const KeySet>(std::move(set));
  }

  config::OIDCConfig cfg_;
  OIDCOptions opts_;
  // Taken from the discovery document at construction and not looked up again.
  std::string jwksURI_;
  std::set<Alg> algs_;

  mutable std::mutex fetchMu_;  // one key fetch at a time
  mutable std::mutex mu_;
  mutable std::shared_ptr<const KeySet> keys_;  // guarded by mu_
  // Time of the last fetch attempt, successful or not.
  mutable Time lastFetch_{};                    // guarded by mu_
};

// The algorithms both sides support: the provider's list, or RS256 when it lists none.
std::set<Alg> acceptedAlgs(const Json& discovery) {
  // A list that names no known algorithm leaves this set empty, and checkHeader then refuses each
  // token; RS256 is assumed only when the list is absent or not an array.
  std::set<Alg> out;
  auto it = discovery.find("id_token_signing_alg_values_supported");
  if (it != discovery.end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_string())
        if (auto alg = jose::parseAlg(a.get<std::string>())) out.insert(*alg);
  }
  if (it == discovery.end() || !it->is_array()) out.insert(Alg::kRS256);
  return out;
}

Result<std::shared_ptr<const Verifier>> discover(const Context& ctx, const config::OIDCConfig& oidc,
                                                 const OIDCOptions& options) {
  std::string base = oidc.Issuer;
  while (endsWith(base, "/")) base.pop_back();
  auto doc = fetchJSON(ctx, base + "/.well-known/openid-configuration", options.HTTPTimeout);
  if (!doc) return Fail(doc.error());
  std::string issuer = stringClaim(*doc, "issuer");
  // verifiedClaims later compares "iss" with the configured issuer, so a mismatch is reported now
  // and not on each token.
  if (issuer != oidc.Issuer)
    return Fail("issuer did not match the issuer returned by provider, expected {} got {}",
                quote(RedactURL(oidc.Issuer)), quote(RedactURL(issuer)));
  std::string jwks = stringClaim(*doc, "jwks_uri");
  if (jwks.empty()) return Fail("discovery document has no jwks_uri");
  // The signing keys are not fetched here, so an unreachable key address first shows when a token
  // is verified.
  return std::shared_ptr<const Verifier>(std::make_shared<OIDCVerifier>(oidc, options, jwks, acceptedAlgs(*doc)));
}

}  // namespace

Result<std::shared_ptr<const Verifier>> NewOIDCVerifier(const Context& ctx, const config::OIDCConfig& oidc,
                                                        OIDCOptions options) {
  auto v = discover(ctx, oidc, options);
  // Adds the configured issuer to whatever went wrong, since some of the inner errors do not name
  // it.
  if (!v) return Fail(v.error().Wrap(fmt::format("discovering OIDC provider at {}", quote(RedactURL(oidc.Issuer)))));
  return v;
}

}  // namespace velmo::authn
