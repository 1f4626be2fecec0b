// What a served velmo keeps to itself. The files and directories it creates (admin store, audit
// store with its journal files, audit log file) are its owner's alone whatever the umask, and an
// existing file that others may read is named at start-up and left as it is. No secret from a
// configured URL (credentials, query, fragment), OAuth 2.0 client secret, shipper header or
// access token reaches anything velmo writes while its peers are down or failing: standard output
// and error, the audit log file, the audit and admin stores.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/local_http_server.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalReply;
using testing::LocalRequest;
using testing::ServeProcess;

// Sets the process umask (inherited by the velmo processes started meanwhile) for the life of
// the object.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ServedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
  }

  // A served shop whose stores and log file live in directories that do not exist yet; extra
  // holds further lines of the audit section and further top-level sections.
  std::string configure(const std::string& auditExtra = "", const std::string& extra = "") {
    port_ = testing::freePort();
    data_ = dir_.path() + "/data";
    std::string cfg = "server: {port: " + std::to_string(port_) + "}\nstore: {driver: sqlite, path: " + data_ +
                      "/admin/admin.db}\naudit:\n  sqlite_path: " + data_ +
                      "/audit/audit.db\n  log_file: {path: " + data_ + "/logs/audit.jsonl}\n" + auditExtra + extra +
                      "connectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" + db_->dsn() + "\"}\n";
    std::string config = dir_.write("config.yaml", cfg);
    std::string policy = dir_.write("policy.yaml", "tables:\n  orders: {expose: true}\n");
    auto applied = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config, "--file", policy, "shop"});
    EXPECT_EQ(applied.exitStatus, 0) << applied.err;
    return config;
  }

  // One answered tool call, so that every store and file has been written.
  void call() {
    testing::McpSession session(port_, "/mcp/shop");
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_EQ(session.call("get_orders_by_pk", R"({"id":1})").status, 200);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string data_;
};

TEST_F(ServedFiles, EveryFileAndDirectoryVelmoCreatesIsPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    fs::remove_all(dir_.path() + "/data");
    Umask umask(mask);
    std::string config = configure();
    ServeProcess serve(VELMO_BIN, config);
    ASSERT_TRUE(serve.ok()) << serve.error();
    call();
    // While it serves, the audit store's journal files exist beside it.
    std::vector<std::string> want = {data_ + "/admin/admin.db", data_ + "/audit/audit.db",
                                     data_ + "/audit/audit.db-wal", data_ + "/audit/audit.db-shm",
                                     data_ + "/logs/audit.jsonl"};
    for (const auto& f : want) EXPECT_TRUE(fs::exists(f)) << f;
    for (const auto& e : fs::recursive_directory_iterator(data_))
      EXPECT_EQ(modeOf(e.path().string()), e.is_directory() ? 0700 : 0600) << e.path();
    EXPECT_EQ(modeOf(data_), 0700);
    EXPECT_EQ(serve.stderrText().find("readable or writable by other users"), std::string::npos) << serve.stderrText();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(15s), 0);
  }
}

// Files of an earlier run that others may read are named at start-up (what, path, mode), and
// their modes stay the operator's.
TEST_F(ServedFiles, ExistingFilesOthersMayReadAreNamedAndLeftAlone) {
  std::string config = configure();
  {
    ServeProcess first(VELMO_BIN, config);
    ASSERT_TRUE(first.ok()) << first.error();
    call();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(15s), 0);
  }
  struct Loose {
    std::string path, what;
    int mode;
  } loose[] = {{data_ + "/admin/admin.db", "admin store", 0644},
               {data_ + "/audit/audit.db", "audit store", 0640},
               {data_ + "/logs/audit.jsonl", "audit log_file", 0604}};
  for (const auto& l : loose) ASSERT_EQ(::chmod(l.path.c_str(), static_cast<mode_t>(l.mode)), 0) << l.path;
  ServeProcess serve(VELMO_BIN, config);
  ASSERT_TRUE(serve.ok()) << serve.error();
  std::string err = serve.stderrText();
  for (const auto& l : loose) {
    std::string line = fmt::format("file=\"{}\" path={} mode={:04o}", l.what, l.path, l.mode);
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(modeOf(l.path), l.mode) << l.path;
  }
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(15s), 0);
}

// Everything a URL may carry that is no one's business.
const char* const kCanaries[] = {"CANARYUSER",   "CANARYPASS",   "CANARYTOKEN",  "CANARYFRAG", "CANARYCLIENT",
                                 "CANARYSECRET", "CANARYHEADER", "CANARYACCESS", "CANARYJOIN"};

// A URL of a peer on the loopback port with canaries in its userinfo, query and fragment.
std::string canaryURL(int port, const std::string& path) {
  return "http://CANARYUSER:CANARYPASS@127.0.0.1:" + std::to_string(port) + path + "?token=CANARYTOKEN&x=1#CANARYFRAG";
}

// The same with credentials only, for a base URL that gets paths appended.
std::string userinfoURL(int port, const std::string& path) {
  return "http://CANARYUSER:CANARYPASS@127.0.0.1:" + std::to_string(port) + path;
}

std::string plainURL(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

LocalReply reply(int status, std::string contentType, std::string body) {
  return LocalReply{status, std::move(contentType), std::move(body), {}};
}

class Canaries : public ServedFiles {
 protected:
  // Every file below the test directory that velmo wrote, with its content.
  std::vector<std::pair<std::string, std::string>> writtenFiles() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file() && name != "config.yaml" && name != "policy.yaml")
        out.push_back({e.path().string(), readFile(e.path().string())});
    }
    return out;
  }

  // Fails for each canary found in what velmo wrote.
  void expectNoCanary(const std::string& run, const std::vector<std::pair<std::string, std::string>>& texts) {
    for (const auto& [where, text] : texts)
      for (const char* canary : kCanaries)
        EXPECT_EQ(text.find(canary), std::string::npos) << run << ": " << canary << " in " << where << ":\n" << text;
  }

  // An OAuth 2.0 client section for the token endpoint at url.
  static std::string oauth2(const std::string& url) {
    return ", oauth2: {token_url: \"" + url + "\", client_id: CANARYCLIENT, client_secret: CANARYSECRET}";
  }
};

// The peers answer on loopback ports of their own; a closed port is one nobody listens on.
TEST_F(Canaries, NoSecretOfAnyConfiguredURLReachesWhatVelmoWrites) {
  testing::LocalHTTPServer failing([](const LocalRequest&) { return reply(500, "text/plain", "internal error"); });
  testing::LocalHTTPServer tokens([](const LocalRequest&) {
    return reply(200, "application/json", R"({"access_token":"CANARYACCESS","token_type":"Bearer"})");
  });
  testing::LocalHTTPServer refusing(
      [](const LocalRequest&) { return reply(401, "application/json", R"({"error":"invalid_client"})"); });
  // Accepts the client but answers in a form velmo does not read: the token must not be shown.
  testing::LocalHTTPServer formTokens([](const LocalRequest&) {
    return reply(200, "application/x-www-form-urlencoded", "access_token=CANARYACCESS&token_type=bearer");
  });
  testing::LocalHTTPServer missing([](const LocalRequest&) { return reply(404, "text/plain", "not found"); });
  int closed = testing::freePort();
  // A discovery document naming another issuer (with secrets of its own).
  testing::LocalHTTPServer otherIssuer([&](const LocalRequest&) {
    return reply(
        200, "application/json",
        R"({"issuer":")" + canaryURL(closed, "/other") + R"(","jwks_uri":")" + canaryURL(closed, "/keys") + R"("})");
  });
  auto shipper = [](const std::string& endpoint, const std::string& more = "") {
    return "  shipper: {endpoint: \"" + endpoint +
           "\", interval: 100ms, headers: {X-Api-Key: CANARYHEADER, Authorization: \"Bearer CANARYHEADER\"}" + more +
           "}\n";
  };
  auto runtimeHook = [](const std::string& endpoint, const std::string& more = "") {
    return "  runtime_metrics: {endpoint: \"" + endpoint + "\"" + more + "}\n";
  };
  auto oidc = [](const std::string& issuer) {
    return "auth:\n  enabled: true\n  oidc: {issuer: \"" + issuer + "\", audience: velmo}\n";
  };
  struct Case {
    std::string name;
    std::string audit, extra;
    bool serves;
    // What standard error must say, with each URL shown without its secrets.
    std::vector<std::string> want;
  } cases[] = {
      {"shipper endpoint down behind a token endpoint that works; runtime webhook answering 500",
       shipper(canaryURL(closed, "/ingest"), oauth2(canaryURL(tokens.port(), "/token"))) +
           runtimeHook(canaryURL(failing.port(), "/hook")),
       "",
       true,
       {"audit shipping failed",
        "shipping batch to " + plainURL(closed, "/ingest") + ": POST \\\"" + plainURL(closed, "/ingest") + "\\\"",
        "runtime metrics webhook failed endpoint=" + plainURL(failing.port(), "/hook")}},
      {"shipper endpoint answering 500; runtime webhook's token endpoint down",
       shipper(canaryURL(failing.port(), "/ingest")) +
           runtimeHook(canaryURL(closed, "/hook"), oauth2(canaryURL(closed, "/token"))),
       "",
       true,
       {"shipper endpoint " + plainURL(failing.port(), "/ingest") + " returned status 500",
        "fetching OAuth 2.0 token from " + plainURL(closed, "/token") + ": POST \\\"" + plainURL(closed, "/token")}},
      {"shipper's token endpoint refusing the client; runtime webhook's token endpoint answering in a form",
       shipper(canaryURL(failing.port(), "/ingest"), oauth2(canaryURL(refusing.port(), "/token"))) +
           runtimeHook(canaryURL(failing.port(), "/hook"), oauth2(canaryURL(formTokens.port(), "/token"))),
       "",
       true,
       {"fetching OAuth 2.0 token from " + plainURL(refusing.port(), "/token") + ": status 401",
        "fetching OAuth 2.0 token from " + plainURL(formTokens.port(), "/token") +
            ": the answer is not a JSON object"}},
      // The issuer gets the discovery path appended, so it has credentials only; errors that
      // end start-up are printed as they are, without the escaping of log values.
      {"OIDC issuer down",
       "",
       oidc(userinfoURL(closed, "/realm")),
       false,
       {"discovering OIDC provider at \"" + plainURL(closed, "/realm") + "\": GET \"" +
        plainURL(closed, "/realm/.well-known/openid-configuration") + "\": "}},
      {"OIDC discovery answering 404",
       "",
       oidc(userinfoURL(missing.port(), "/realm")),
       false,
       {"GET \"" + plainURL(missing.port(), "/realm/.well-known/openid-configuration") + "\": unexpected status 404"}},
      {"OIDC discovery naming another issuer",
       "",
       oidc(userinfoURL(otherIssuer.port(), "/realm")),
       false,
       {"issuer did not match the issuer returned by provider, expected \"" + plainURL(otherIssuer.port(), "/realm") +
        "\" got \"" + plainURL(closed, "/other") + "\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/data");
    std::string config = configure(c.audit, c.extra);
    ServeProcess serve(VELMO_BIN, config, {.readyText = c.serves ? "velmo listening" : ""});
    if (c.serves) {
      ASSERT_TRUE(serve.ok()) << serve.error();
      call();
      EXPECT_EQ(testing::httpRequest(port_, "GET", "/reports/runtime", {}, "").status, 200);  // posts to the webhook
      for (const auto& w : c.want) EXPECT_TRUE(serve.waitForStderr(w, 20s)) << w << "\n" << serve.stderrText();
      serve.signal(SIGTERM);
      EXPECT_EQ(serve.wait(15s), 0);
    } else {
      auto status = serve.wait(30s);
      ASSERT_TRUE(status) << serve.stderrText();
      EXPECT_NE(*status, 0);
      for (const auto& w : c.want)
        EXPECT_NE(serve.stderrText().find(w), std::string::npos) << w << "\n" << serve.stderrText();
    }
    auto texts = writtenFiles();
    texts.push_back({"standard output", serve.stdoutText()});
    texts.push_back({"standard error", serve.stderrText()});
    expectNoCanary(c.name, texts);
  }
}

// The control plane's address and the join token of `velmo agent enroll`.
TEST(AgentCanaries, EnrollmentErrorsShowNoSecretOfTheControlPlaneURL) {
  testing::TempDir dir;
  testing::LocalHTTPServer failing([](const LocalRequest&) { return reply(503, "text/plain", "unavailable"); });
  int closed = testing::freePort();
  // The agent adds its own paths to the base URL, so this one has credentials only.
  for (int port : {closed, static_cast<int>(failing.port())}) {
    std::string url = userinfoURL(port, "/cp");
    auto r = testing::runProcess({VELMO_BIN, "agent", "enroll", "--control-url", url, "--token", "CANARYJOIN",
                                  "--state", dir.path() + "/agent/state.json"});
    EXPECT_NE(r.exitStatus, 0);
    std::string want = "posting to " + plainURL(port, "/cp/agent/v1/enroll") + ": ";
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
    for (const char* canary : kCanaries) {
      EXPECT_EQ(r.err.find(canary), std::string::npos) << canary << " in:\n" << r.err;
      EXPECT_EQ(r.out.find(canary), std::string::npos) << canary << " in:\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace velmo
