/*
 * Checks the portal from its embedded files up to the handler that serves them. The first two
 * tests inspect the build output itself, so they fail when the front-end build changes shape even
 * if no C++ did. The next ones call the route's handler directly through get, with no socket or
 * bearer check in between, or compare policy strings. The discovery tests run against a local
 * OIDCProvider whose document they replace, and the last test goes through the multi-route handler
 * to cover what the route alone cannot show.
 */
#include "portal/portal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "portal/files.h"
#include "support/oidc_provider.h"

namespace velmo::portal {
namespace {

// The built file whose path ends with suffix.
std::string builtPath(std::string_view suffix) {
  // Asset names carry a hash that changes with their content, so tests find them by extension
  // instead of naming them.
  for (const auto& f : EmbeddedFiles())
    if (f.Path.ends_with(suffix)) return std::string(f.Path);
  return "";
}

// "assets/<name>-<hash of 6 or more characters>.<js|css|png>"
bool isHashedAsset(std::string_view p) {
  if (!p.starts_with("assets/")) return false;
  auto dot = p.rfind('.');
  // Looks backwards from the dot, so the last dash before the extension separates name and hash.
  auto dash = p.rfind('-', dot);
  // "assets/" fills positions 0 to 6, so a dash below 8 would leave the name empty.
  if (dot == std::string_view::npos || dash == std::string_view::npos || dash < 8) return false;
  std::string_view ext = p.substr(dot);
  // For "assets/index-AbC123.js" the dash is at 12 and the dot at 19: 19 - 12 - 1 = 6 characters,
  // just long enough.
  return (ext == ".js" || ext == ".css" || ext == ".png") && dot - dash - 1 >= 6;
}

// Path and Target are the same because these requests have no query. The request is a local
// variable since the handler takes it by non-const reference.
http::Response get(const server::Route& route, const std::string& path, const std::string& method = "GET") {
  http::Request req;
  req.Method = method;
  req.Path = path;
  req.Target = path;
  return route.Handler(req);
}

TEST(Portal, BuildOutputIsFourFilesWithHashedAssets) {
  std::vector<std::string> paths;
  for (const auto& f : EmbeddedFiles()) paths.emplace_back(f.Path);
  // index.html and one file each of .js, .css and .png. Stopping here prints the whole list, which
  // says more than the checks below would.
  ASSERT_EQ(paths.size(), 4u) << ::testing::PrintToString(paths);
  int assets = 0;
  for (const auto& p : paths) {
    if (p == "index.html") continue;
    EXPECT_TRUE(isHashedAsset(p)) << p;
    ++assets;
  }
  EXPECT_EQ(assets, 3);
  // Three assets could still be two of one kind; this makes sure that each extension is there.
  for (const char* ext : {".js", ".css", ".png"}) EXPECT_NE(builtPath(ext), "") << ext;
}

TEST(Portal, IndexReferencesOnlyItsOwnFilesAndHasNoInlineScript) {
  std::string index;
  for (const auto& f : EmbeddedFiles())
    if (f.Path == "index.html") index = f.Data;
  // The checks for absent text further down would pass on an empty page, so the test stops here if
  // index.html was not found.
  ASSERT_FALSE(index.empty());
  EXPECT_NE(index.find("<title>Velmo — Audit Portal</title>"), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  // The page has to name the exact hashed files of the same build, with the /portal/ prefix they
  // are served under.
  for (const char* ext : {".js", ".css", ".png"})
    EXPECT_NE(index.find("/portal/" + builtPath(ext)), std::string::npos) << ext;
  // Every script element names its source and has no body.
  int scripts = 0;
  // Restarting one character past the last match finds the next element without running into the
  // same one again.
  for (size_t at = index.find("<script"); at != std::string::npos; at = index.find("<script", at + 1)) {
    size_t open = index.find('>', at), close = index.find("</script>", at);
    ASSERT_NE(open, std::string::npos);
    std::string tag = index.substr(at, open - at + 1);
    EXPECT_NE(tag.find(" src=\"/portal/assets/"), std::string::npos) << tag;
    // The closing tag has to start right after the '>' of the opening one, so even a single space
    // between them counts as a body.
    EXPECT_EQ(close, open + 1) << tag;
    ++scripts;
  }
  EXPECT_EQ(scripts, 1);
  // With no absolute URL in the page, it cannot load anything from another host by one.
  EXPECT_EQ(index.find("http://"), std::string::npos);
  EXPECT_EQ(index.find("https://"), std::string::npos);
}

TEST(Portal, ServesFilesWithTypesAndCacheLifetimes) {
  auto route = NewRoute({});
  EXPECT_EQ(route.Path, "/portal/");
  EXPECT_FALSE(route.Auth);
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string cache;
  };
  const std::string immutable = "public, max-age=31536000, immutable";
  // The 404 rows pin down exact matching: "assets/" turns into "assets/index.html", which is not
  // embedded, and the paths with ".." and a doubled slash are not folded into the index. An empty
  // cache column means the header is absent.
  const std::vector<Case> cases = {
      {"/portal/", 200, "text/html; charset=utf-8", "no-cache"},
      {"/portal/index.html", 200, "text/html; charset=utf-8", "no-cache"},
      {"/portal/" + builtPath(".js"), 200, "text/javascript; charset=utf-8", immutable},
      {"/portal/" + builtPath(".css"), 200, "text/css; charset=utf-8", immutable},
      {"/portal/" + builtPath(".png"), 200, "image/png", immutable},
      {"/portal/assets/", 404, "text/plain; charset=utf-8", ""},
      {"/portal/missing.js", 404, "text/plain; charset=utf-8", ""},
      {"/portal/../portal/index.html", 404, "text/plain; charset=utf-8", ""},
      {"/portal//index.html", 404, "text/plain; charset=utf-8", ""},
      {"/elsewhere/index.html", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto res = get(route, c.path);
    EXPECT_EQ(res.Status, c.status) << c.path;
    EXPECT_EQ(res.Header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res.Header.Get("Cache-Control"), c.cache) << c.path;
    // Expected on the 404 rows as well, which serve returns before it reaches its own header
    // lines.
    EXPECT_EQ(res.Header.Get("X-Content-Type-Options"), "nosniff") << c.path;
    // index.html is left out by its cache value, because its policy holds a nonce and cannot equal
    // the shared one.
    if (c.status == 200 && c.cache == immutable) {
      EXPECT_FALSE(res.Body.empty()) << c.path;
      EXPECT_EQ(res.Header.Get("Content-Security-Policy"), ContentSecurityPolicy({})) << c.path;
    }
  }
}

// The nonce in index.html's meta element, or empty.
std::string metaNonce(const std::string& page) {
  // Repeats the slot text of portal.cpp instead of sharing it, so a change to the meta element has
  // to be made in both places.
  const std::string slot = "name=\"velmo-style-nonce\" content=\"";
  auto at = page.find(slot);
  if (at == std::string::npos) return "";
  at += slot.size();
  // Reads up to the closing quote, so a slot that was never filled gives an empty string.
  return page.substr(at, page.find('"', at) - at);
}

TEST(Portal, EachPageCarriesAFreshStyleNonceThatItsPolicyAdmits) {
  auto route = NewRoute({"http://127.0.0.1:9000"});
  std::set<std::string> seen;
  // "/portal/" is asked for twice to show that the nonce belongs to the answer and not to the
  // path.
  for (const char* path : {"/portal/", "/portal/index.html", "/portal/"}) {
    auto res = get(route, path);
    ASSERT_EQ(res.Status, 200) << path;
    std::string nonce = metaNonce(res.Body);
    // 16 random bytes as two hex digits each. Stopping on another size also keeps an empty nonce
    // out of the checks below.
    ASSERT_EQ(nonce.size(), 32u) << path;
    EXPECT_TRUE(seen.insert(nonce).second) << "nonce reused: " << nonce;
    // Building the expected policy from the nonce found in the body proves that page and header
    // carry the same one.
    EXPECT_EQ(res.Header.Get("Content-Security-Policy"), ContentSecurityPolicy({"http://127.0.0.1:9000"}, nonce));
    // Spelled out by hand, since the comparison above would also hold if ContentSecurityPolicy
    // dropped the nonce.
    EXPECT_NE(res.Header.Get("Content-Security-Policy").find("style-src 'self' 'nonce-" + nonce + "';"),
              std::string::npos);
  }
}

TEST(Portal, MethodsOtherThanGetAndHeadAreRefused) {
  auto route = NewRoute({});
  auto head = get(route, "/portal/", "HEAD");
  EXPECT_EQ(head.Status, 200);
  // The status is still 200, so the body was left out on purpose and not lost to an error.
  EXPECT_TRUE(head.Body.empty());
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto res = get(route, "/portal/", method);
    EXPECT_EQ(res.Status, 405) << method;
    EXPECT_EQ(res.Header.Get("Allow"), "GET, HEAD") << method;
  }
}

TEST(Portal, PolicyAllowsScriptsOnlyFromItsOwnOrigin) {
  struct Case {
    std::string issuer;
    std::string tokenEndpoint;
    std::string connect;
  };
  // The page may reach the issuer (discovery) and the token endpoint (code exchange), and no
  // other host: never every https origin.
  const std::vector<Case> cases = {
      {"", "", "connect-src 'self';"},
      {"https://login.example.com/realms/ops", "https://login.example.com/realms/ops/protocol/openid-connect/token",
       "connect-src 'self' https://login.example.com;"},
      {"https://tenant.example.com/", "https://tokens.example.net:8443/oauth2/v2/token?x=1",
       "connect-src 'self' https://tenant.example.com https://tokens.example.net:8443;"},
      {"http://127.0.0.1:9000/realms/ops", "http://127.0.0.1:9000/token", "connect-src 'self' http://127.0.0.1:9000;"},
      {"https://idp.example.com", "", "connect-src 'self' https://idp.example.com;"},
      // What is not an http(s) origin, or could end the directive early, is left out.
      {"https://idp.example.com", "javascript:alert(1)", "connect-src 'self' https://idp.example.com;"},
      {"https://idp.example.com", "https://evil.example; script-src *", "connect-src 'self' https://idp.example.com;"},
      {"https://idp.example.com", "https://user@evil.example/token", "connect-src 'self' https://idp.example.com;"},
  };
  for (const auto& c : cases) {
    std::string csp = ContentSecurityPolicy({c.issuer, c.tokenEndpoint});
    // The semicolon is part of the match, so an extra source after 'self' would fail the test.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("default-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find(c.connect), std::string::npos) << csp;
    // A bare "https:" source would admit every https host. The two forms cover it at the end of a
    // directive and in the middle.
    EXPECT_EQ(csp.find("https:;"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("https: "), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  }
}

// The token endpoint comes from the provider's discovery document; the served page's policy
// names its origin.
TEST(Portal, TokenEndpointIsDiscoveredAndItsOriginAdmitted) {
  testing::OIDCProvider idp;
  // The added slash shows that trailing slashes are removed before the well-known path is
  // appended.
  auto endpoint = DiscoverTokenEndpoint(Context::Background(), idp.issuer() + "/");
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(*endpoint, idp.issuer() + "/token");

  auto doc = idp.defaultDiscovery();
  // Moves the endpoint to another host, so the policy needs a second origin besides the issuer's.
  doc["token_endpoint"] = "https://tokens.example.net/oauth2/token";
  idp.setDiscovery(doc);
  endpoint = DiscoverTokenEndpoint(Context::Background(), idp.issuer());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // Expects issuer() word for word in connect-src, which holds because the test provider's issuer
  // is a bare origin with no path.
  auto res = get(NewRoute({idp.issuer(), *endpoint}), "/portal/");
  EXPECT_NE(res.Header.Get("Content-Security-Policy")
                .find("connect-src 'self' " + idp.issuer() + " https://tokens.example.net;"),
            std::string::npos)
      << res.Header.Get("Content-Security-Policy");
}

TEST(Portal, TokenEndpointDiscoveryFailuresNameTheProviderAndTheFault) {
  testing::OIDCProvider idp;
  // The issuer stays the same while the document is swapped, so one prefix serves every case.
  const std::string prefix = "discovering the token endpoint of OIDC provider \"" + idp.issuer() + "\": ";
  struct Case {
    std::string name;
    std::optional<nlohmann::json> doc;
    std::string want;  // after the prefix
  };
  auto without = idp.defaultDiscovery();
  without.erase("token_endpoint");
  auto scripted = idp.defaultDiscovery();
  scripted["token_endpoint"] = "javascript:alert(1)";
  // A missing field is reported as none, while a present one is printed as JSON, hence the quotes
  // around the script URL. The array is valid JSON and fails only because it is not an object.
  const std::vector<Case> cases = {
      {"no token endpoint", without, "the discovery document has no http or https token_endpoint (got none)"},
      {"not an http URL", scripted,
       "the discovery document has no http or https token_endpoint (got \"javascript:alert(1)\")"},
      {"not an object", nlohmann::json::array({1}),
       "GET \"" + idp.issuer() +
           "/.well-known/openid-configuration\": "
           "response is not a JSON object"},
  };
  for (const auto& c : cases) {
    idp.setDiscovery(c.doc);
    auto endpoint = DiscoverTokenEndpoint(Context::Background(), idp.issuer());
    ASSERT_FALSE(endpoint) << c.name;
    EXPECT_EQ(endpoint.error().message(), prefix + c.want) << c.name;
  }
}

TEST(Portal, OpenBehindTheBearerCheckAndRedirectedWithoutSlash) {
  // Rejects every token, so the 200 below can only mean that the portal route is not put through
  // the verifier.
  server::TokenVerifier refuseAll = [](const Context&, const std::string&,
                                       const http::Request&) -> Result<mcp::TokenInfo> {
    return Fail(Error("invalid token", ErrorKind::kInvalidToken));
  };
  auto handler = server::NewMultiHandler({}, {NewRoute({})}, refuseAll);
  http::Request page;
  page.Method = "GET";
  page.Path = "/portal/";
  EXPECT_EQ(handler(page).Status, 200);
  // The redirect has to come from NewMultiHandler: serve answers 404 to "/portal", which lacks the
  // final slash of its prefix.
  http::Request bare;
  bare.Method = "GET";
  bare.Path = "/portal";
  auto res = handler(bare);
  EXPECT_EQ(res.Status, 301);
  EXPECT_EQ(res.Header.Get("Location"), "/portal/");
}

}  // namespace
}  // namespace velmo::portal
