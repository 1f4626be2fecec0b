/*
 * Serves the embedded portal files over GET and HEAD, writes their Content-Security-Policy and
 * looks up an OIDC provider's token endpoint. NewRoute builds one Site holding the options, a path
 * index and the policy shared by the assets, and its handler passes that Site to serve on each
 * request. index.html takes a longer path: every answer gets a new nonce, written into both the
 * page and its policy. DiscoverTokenEndpoint stands apart from the route; its result can fill
 * Options::TokenEndpoint, but only before NewRoute, which copies the options.
 */
#include "portal/portal.h"

#include <sys/random.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "portal/files.h"

namespace velmo::portal {
namespace {

constexpr std::string_view kPrefix = "/portal/";
constexpr std::string_view kIndex = "index.html";
// Must match the built page byte for byte up to the opening quote of the content value, because
// the nonce is inserted right where this text ends.
constexpr std::string_view kNonceSlot = "name=\"velmo-style-nonce\" content=\"";

// 128 random bits as hex, or empty when the system has none to give.
std::string randomNonce() {
  unsigned char bytes[16];
  // A short read counts as a failure too, so a nonce is never built from partly filled bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so 0x3f becomes "3f" and 16 bytes give 32 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Goes by the text from the last dot on, compared case-sensitively. Answers are sent with nosniff,
// so a browser will not correct the fallback type: a new kind of script or style file needs an
// entry here.
std::string contentType(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos)
    if (auto it = kTypes.find(path.substr(dot)); it != kTypes.end()) return std::string(it->second);
  return "application/octet-stream";
}

// The scheme, host and port of an http or https URL ("http://idp:9000/realms/x" ->
// "http://idp:9000"); empty for any other URL, and for one whose origin a policy could not
// carry as it is (no host, or a space, quote, comma or semicolon in it).
std::string originOf(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return "";
  auto scheme = url.find("://");
  // The search starts behind "://" so that its slashes do not end the origin. For the example
  // above, scheme is 4 and end is 15; with no path, query or fragment, end is npos and the whole
  // URL is taken.
  auto end = url.find_first_of("/?#", scheme + 3);
  std::string_view origin = url.substr(0, end);
  // An origin no longer than the scheme and "://" has no host. User information before an '@' has
  // no place in a policy source, so such a URL is refused whole.
  if (origin.size() == scheme + 3 || origin.find('@') != std::string_view::npos) return "";
  for (char c : origin)
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"') return "";
  return std::string(origin);
}

// Filled once by NewRoute and only read afterwards. The map holds views of the embedded data; a
// file is copied only when it becomes a response body.
struct Site {
  Options opts;
  std::map<std::string_view, std::string_view> files;
  std::string csp;  // of every answer but index.html, which gets a nonce of its own
};

// index.html with a fresh style nonce in its meta element, and the policy that admits it.
Result<std::pair<std::string, std::string>> pageWithNonce(const Site& site, std::string_view page) {
  std::string nonce = randomNonce();
  // Without a nonce the page's style elements would be blocked, so the request fails with a 500
  // instead.
  if (nonce.empty()) return Fail("serving the portal: no random bytes for a style nonce");
  std::string body(page);
  if (auto at = body.find(kNonceSlot); at != std::string::npos) body.insert(at + kNonceSlot.size(), nonce);
  return std::pair{std::move(body), ContentSecurityPolicy(site.opts, nonce)};
}

http::Response serve(const Site& site, const http::Request& req) {
  if (req.Method != "GET" && req.Method != "HEAD") {
    auto res = http::Response::Text(405, "method not allowed");
    res.Header.Set("Allow", "GET, HEAD");
    return res;
  }
  if (!req.Path.starts_with(kPrefix)) return http::Response::Text(404, "404 page not found");
  std::string path = req.Path.substr(kPrefix.size());
  // "" becomes "index.html", and "assets/" becomes "assets/index.html", which is then looked up
  // like any other name. Paths are not normalized: one with ".." or a doubled slash has to equal a
  // key exactly, or it is a 404.
  if (path.empty() || path.back() == '/') path += kIndex;
  auto it = site.files.find(path);
  if (it == site.files.end()) return http::Response::Text(404, "404 page not found");

  http::Response res;
  std::string csp = site.csp;
  if (path == kIndex) {
    auto page = pageWithNonce(site, it->second);
    if (!page) return http::Response::Text(500, page.error().message());
    std::tie(res.Body, csp) = std::move(*page);
  } else {
    res.Body = std::string(it->second);
  }
  // Cleared only after the page is built, so HEAD takes the same steps and gets the same kinds of
  // headers as GET.
  if (req.Method == "HEAD") res.Body.clear();
  res.Header.Set("Content-Type", contentType(path));
  // An asset's name contains a hash, so changed content arrives under a new name and the old copy
  // may stay cached for 365 * 86400 = 31536000 seconds. index.html keeps its name and has to be
  // revalidated to lead to the new assets.
  res.Header.Set("Cache-Control", path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  res.Header.Set("Content-Security-Policy", csp);
  res.Header.Set("X-Content-Type-Options", "nosniff");
  res.Header.Set("Referrer-Policy", "no-referrer");
  res.Header.Set("X-Frame-Options", "DENY");
  return res;
}

}  // namespace

std::string ContentSecurityPolicy(const Options& opts, std::string_view styleNonce) {
  // Single sign-on talks to the provider from the page: discovery at the issuer, then the
  // code exchange at the token endpoint, which may live on another host.
  std::string connect = "'self'";
  std::string issuer = originOf(opts.OIDCIssuer);
  if (!issuer.empty()) connect += " " + issuer;
  // Compared by origin, not by full URL, so a token endpoint on the issuer's own host adds
  // nothing.
  if (std::string token = originOf(opts.TokenEndpoint); !token.empty() && token != issuer) connect += " " + token;
  std::string style = "'self'";
  if (!styleNonce.empty()) style += " 'nonce-" + std::string(styleNonce) + "'";
  // base-uri, form-action and frame-ancestors do not fall back to default-src, so they have to be
  // spelled out.
  return "default-src 'self'; script-src 'self'; style-src " + style +
         "; img-src 'self'; font-src 'self'; connect-src " + connect +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

Result<std::string> DiscoverTokenEndpoint(const Context& ctx, const std::string& issuer, Duration timeout) {
  auto fail = [&](const Error& e) {
    return Fail(e.Wrap(fmt::format("discovering the token endpoint of OIDC provider {}", quote(issuer))));
  };
  std::string base = issuer;
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + "/.well-known/openid-configuration";
  auto res = http::Get(ctx, url, timeout);
  if (!res) return fail(res.error());
  if (res->Status != 200) return fail(Error(fmt::format("GET {}: unexpected status {}", quote(url), res->Status)));
  // Runs on the raw text, before the parser builds a tree from it.
  if (auto deep = CheckJSONDepth(res->Body); !deep) return fail(deep.error().Wrap(fmt::format("GET {}", quote(url))));
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next check catches.
  auto doc = nlohmann::json::parse(res->Body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return fail(Error(fmt::format("GET {}: response is not a JSON object", quote(url))));
  auto it = doc.find("token_endpoint");
  std::string endpoint = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  // The same test that picks policy origins, so an endpoint accepted here is sure to yield one for
  // connect-src. A value that is not a string was turned into "" above and fails here, while the
  // message still shows it as it stood in the document.
  if (originOf(endpoint).empty())
    return fail(Error(fmt::format("the discovery document has no http or https token_endpoint (got {})",
                                  it == doc.end() ? std::string("none") : it->dump())));
  return endpoint;
}

// The handler shares ownership of the Site, so it lives as long as any copy of the handler does.
// The false leaves the route outside the bearer check.
server::Route NewRoute(const Options& opts) {
  auto site = std::make_shared<Site>();
  site->opts = opts;
  for (const auto& f : EmbeddedFiles()) site->files.emplace(f.Path, f.Data);
  site->csp = ContentSecurityPolicy(opts);
  return {std::string(kPrefix), false, [site](http::Request& req) { return serve(*site, req); }};
}

}  // namespace velmo::portal
