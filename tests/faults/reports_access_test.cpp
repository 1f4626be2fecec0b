// Who may read the audit, against a served process: the reports permission of each role (none,
// own, all) on every reports route, with the caller's own entries and someone else's; and the
// mapping of OpenID Connect tokens onto identities (unknown subjects denied, mapped onto a role
// or let through, tokens mapping only onto identities of kind oidc).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "faults/reports_fixture.h"
#include "support/oidc_provider.h"

namespace velmo {
namespace {

using Json = nlohmann::json;

class ReportsAccessTest : public ReportsAPITest {
 protected:
  void run(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(config_);
    auto r = velmo(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  // A role granted orders only, with the given reports permission, and an identity bound to it.
  std::string boundKey(const std::string& who, const std::string& role, const std::string& reports) {
    run({"auth", "role", "create", role});
    run({"auth", "role", "grant-table", "--connector", "shop", "--table", "orders", role});
    run({"auth", "role", "set-reports", role, reports});
    std::string key = createKey(who);
    run({"auth", "identity", "bind", who, role});
    return key;
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& token) {
    std::map<std::string, std::string> headers = kJSON;
    headers["Authorization"] = "Bearer " + token;
    std::string body = method == "POST" ? R"({"connector_id":"shop","tool":"schema_overview"})" : "";
    return testing::httpRequest(port_, method, target, headers, body);
  }

  std::set<std::string> docTools(const std::string& token) {
    std::set<std::string> out;
    auto r = send("GET", "/reports/mcp-docs", token);
    EXPECT_EQ(r.status, 200) << r.body;
    Json doc = Json::parse(r.body);
    for (const auto& c : doc["connectors"])
      for (const auto& t : c["tools"]) out.insert(t["name"].get<std::string>());
    return out;
  }
};

TEST_F(ReportsAccessTest, EachLevelReadsWhatItMayOnEveryRoute) {
  configure(true);
  std::string nina = boundKey("nina", "no-reports", "none");
  std::string otto = boundKey("otto", "own-reports", "own");
  std::string ada = boundKey("ada", "all-reports", "all");
  run({"auth", "role", "create", "defaulted"});  // a role nobody set a level on reads its own
  std::string bob = createKey("bob");            // no role: unrestricted
  start();

  // Entries of otto's and of bob's, bob's with a parameter nobody else may read.
  testing::McpSession ottoSession(port_, "/mcp/shop", otto);
  ASSERT_TRUE(ottoSession.ok()) << ottoSession.error();
  ASSERT_EQ(ottoSession.call("search_orders", "{}").status, 200);
  testing::McpSession bobSession(port_, "/mcp/shop", bob);
  ASSERT_TRUE(bobSession.ok()) << bobSession.error();
  ASSERT_EQ(bobSession.call("search_customers", R"({"filters":[{"column":"email","op":"eq","value":"bob-secret-1"}]})")
                .status,
            200);
  ASSERT_GE(auditLines(2).size(), 2u);

  struct Route {
    std::string method, target;
    int none, own, all;
  } routes[] = {
      {"GET", "/reports/access", 200, 200, 200},
      {"GET", "/reports/summary", 403, 200, 200},
      {"GET", "/reports/recent", 403, 200, 200},
      {"GET", "/reports/mcp-docs", 403, 200, 200},
      {"POST", "/reports/playground/call", 403, 200, 200},
      {"GET", "/reports/config", 403, 403, 200},
      {"GET", "/reports/runtime", 403, 403, 200},
      {"GET", "/reports/runtime/history", 403, 403, 200},
      {"GET", "/metrics", 403, 403, 200},
  };
  for (const auto& r : routes) {
    for (auto [who, token, want] :
         {std::tuple{"nina", nina, r.none}, {"otto", otto, r.own}, {"ada", ada, r.all}, {"bob", bob, 200}}) {
      auto got = send(r.method, r.target, token);
      EXPECT_EQ(got.status, want) << who << " " << r.target << ": " << got.body;
      if (want == 403) {
        EXPECT_NE(got.body.find("needs the reports permission"), std::string::npos) << who << " " << r.target;
      }
    }
  }
  EXPECT_EQ(send("GET", "/reports/summary", nina).body,
            "forbidden: /reports/summary needs the reports permission own or all; identity \"nina\" (role "
            "\"no-reports\") has none\n");
  EXPECT_EQ(Json::parse(send("GET", "/reports/access", otto).body),
            Json::parse(R"({"identity":"otto","role":"own-reports","reports":"own"})"));

  // own: only otto's entries and counts, nothing of bob's.
  auto ottoRecent = send("GET", "/reports/recent", otto);
  EXPECT_EQ(ottoRecent.body.find("bob-secret-1"), std::string::npos) << ottoRecent.body;
  auto entries = Json::parse(ottoRecent.body);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e["identity"], "otto") << e;
  auto ottoSummary = Json::parse(send("GET", "/reports/summary", otto).body);
  ASSERT_EQ(ottoSummary["by_identity"].size(), 1u) << ottoSummary;
  EXPECT_TRUE(ottoSummary["by_identity"].contains("otto")) << ottoSummary;
  // all: everyone's.
  auto adaRecent = send("GET", "/reports/recent", ada);
  EXPECT_NE(adaRecent.body.find("bob-secret-1"), std::string::npos);
  auto adaSummary = Json::parse(send("GET", "/reports/summary", ada).body);
  EXPECT_TRUE(adaSummary["by_identity"].contains("bob") && adaSummary["by_identity"].contains("otto")) << adaSummary;

  // The documentation lists the tools the caller may call, whatever its level.
  for (const auto& token : {otto, ada})
    for (const auto& name : docTools(token)) EXPECT_EQ(name.find("customers"), std::string::npos) << name;
  EXPECT_TRUE(docTools(bob).contains("search_customers"));

  // Live: the next request sees a changed level; an unknown method is refused as such.
  run({"auth", "role", "set-reports", "own-reports", "none"});
  EXPECT_EQ(send("GET", "/reports/summary", otto).status, 403);
  auto del = send("DELETE", "/reports/summary", ada);
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers["allow"], "GET, HEAD");
  auto role = velmo({"auth", "role", "list", "--config", config_});
  EXPECT_NE(role.out.find("defaulted            reports=own"), std::string::npos) << role.out;
}

TEST_F(ReportsAccessTest, OIDCTokensMapOnlyOntoOIDCIdentities) {
  testing::OIDCProvider idp;
  idp.addKey("k1", testing::KeyType::kRSA);
  auto token = [&](const std::string& sub, const std::string& username) {
    auto claims = idp.claims(sub, "velmo");
    if (!username.empty()) claims["preferred_username"] = username;
    return idp.token(claims, "k1");
  };
  // What tools/list shows a token: the search tools' names, or the refusal of its initialize.
  auto tools = [&](const std::string& bearer) -> std::string {
    testing::McpSession s(port_, "/mcp/shop", bearer);
    if (!s.ok()) return s.error();
    auto list = s.rpc("tools/list", "{}");
    std::string names;
    Json doc = Json::parse(list.body);
    for (const auto& t : doc["result"]["tools"]) {
      std::string n = t["name"];
      if (n.starts_with("search_")) names += (names.empty() ? "" : ",") + n;
    }
    return names;
  };

  struct Case {
    std::string mode, claim;
    std::string apiKeyAlias, oidcCarol, stranger, claimPick;
  } cases[] = {
      {"deny", "", "initialize: status 403", "search_orders", "initialize: status 403", ""},
      {"role:support", "", "search_customers", "search_orders", "search_customers", ""},
      {"unrestricted", "", "search_customers,search_orders", "search_orders", "search_customers,search_orders", ""},
      {"deny", "sub", "", "", "", "search_orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.claim);
    for (const char* file : {"admin.db", "audit.db", "audit.db-wal", "audit.db-shm"})
      std::filesystem::remove(dir_.path() + "/" + file);
    std::string authExtra = "oidc: {issuer: \"" + idp.issuer() + "\", audience: velmo, unknown_subjects: \"" + c.mode +
                            "\"" + (c.claim.empty() ? "" : ", identity_claim: " + c.claim) + "}";
    configure(true, "", authExtra);
    run({"auth", "role", "create", "limited"});
    run({"auth", "role", "grant-table", "--connector", "shop", "--table", "orders", "limited"});
    run({"auth", "role", "create", "support"});
    run({"auth", "role", "grant-table", "--connector", "shop", "--table", "customers", "support"});
    createKey("alice");  // an API-key identity
    run({"auth", "identity", "bind", "alice", "limited"});
    run({"auth", "identity", "create", "--kind", "oidc", "carol"});
    run({"auth", "identity", "bind", "carol", "limited"});
    start();
    if (c.claim.empty()) {
      std::string alias = tools(token("x", "alice"));
      EXPECT_TRUE(alias.starts_with(c.apiKeyAlias)) << alias;
      EXPECT_EQ(tools(token("y", "carol")), c.oidcCarol);
      std::string stranger = tools(token("z-nobody", ""));
      EXPECT_TRUE(stranger.starts_with(c.stranger)) << stranger;
      if (c.mode == "deny") {
        EXPECT_NE(alias.find("identity \"alice\" is not an OIDC identity of this server"), std::string::npos) << alias;
      }
    } else {
      // The configured claim names the identity: sub "carol", whatever preferred_username says.
      EXPECT_EQ(tools(token("carol", "alice")), c.claimPick);
    }
    serve_.reset();
  }
}

}  // namespace
}  // namespace velmo
