// TLS end to end: velmo serving HTTPS with a certificate from PEM files (a real handshake by a
// client that verifies it), and a connector reaching PostgreSQL with sslmode=verify-full.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using testing::runProcess;

struct CurlReply {
  long status = 0;
  std::string body, headers, error;
};

size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST through libcurl: HTTPS verified against caFile, or plain HTTP.
CurlReply post(const std::string& url, const std::string& caFile, const std::string& body,
               const std::string& session = "") {
  CurlReply r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  if (!session.empty()) headers = curl_slist_append(headers, ("Mcp-Session-Id: " + session).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

std::string headerValue(const std::string& headers, const std::string& name) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  auto start = headers.find_first_not_of(' ', at + name.size() + 2);
  return headers.substr(start, headers.find_first_of("\r\n", start) - start);
}

nlohmann::json rpcMessage(const std::string& body) {
  auto data = body.find("data: ");
  return nlohmann::json::parse(data == std::string::npos ? body : body.substr(data + 6));
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    const char* ca = std::getenv("VELMO_TEST_PG_CA");
    if (ca == nullptr || *ca == '\0') {
      if (testing::testDatabasesRequired()) FAIL() << "VELMO_TEST_PG_CA is not set";
      GTEST_SKIP() << "VELMO_TEST_PG_CA is not set: start the servers with scripts/testdb.sh";
    }
    pgCA_ = ca;
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    // A self-signed certificate for velmo's own listener, valid for 127.0.0.1.
    cert_ = dir_.path() + "/server.crt";
    key_ = dir_.path() + "/server.key";
    auto gen = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", key_, "-out", cert_});
    ASSERT_EQ(gen.exitStatus, 0) << gen.err;
  }

  // A configuration serving HTTPS whose connector verifies the database server against ca; the
  // policy is applied when the database can be reached with it.
  std::string writeConfig(int port, const std::string& ca, bool applyPolicy = true) {
    std::string dsn = db_->dsn() + " sslmode=verify-full sslrootcert=" + ca;
    std::string config = dir_.write(
        "config.yaml", "server:\n  port: " + std::to_string(port) + "\n  tls: {enabled: true, cert_file: " + cert_ +
                           ", key_file: " + key_ + "}\nstore: {driver: sqlite, path: " + dir_.path() +
                           "/admin.db}\nconnectors:\n  - id: shop\n"
                           "    database: {driver: postgres, dsn: \"" +
                           dsn + "\"}\n");
    if (!applyPolicy) return config;
    std::string policy = dir_.write("policy.yaml", "tables:\n  customers: {expose: true, mask_columns: [ssn]}\n");
    auto applied = runProcess({VELMO_BIN, "policy", "apply", "--config", config, "--file", policy, "shop"});
    EXPECT_EQ(applied.exitStatus, 0) << applied.err;
    return config;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  std::string pgCA_, cert_, key_;
};

TEST_F(TLSTest, ServesMCPOverHTTPSAndReachesPostgresWithVerifiedTLS) {
  int port = testing::freePort();
  testing::ServeProcess serve(VELMO_BIN, writeConfig(port, pgCA_));
  ASSERT_TRUE(serve.ok()) << serve.error();
  EXPECT_NE(serve.stderrText().find("tls=true"), std::string::npos) << serve.stderrText();

  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/mcp/shop";
  auto init = post(url, cert_,
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"tls","version":"1"}}})");
  ASSERT_EQ(init.error, "");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string session = headerValue(init.headers, "mcp-session-id");
  ASSERT_FALSE(session.empty()) << init.headers;
  auto call = post(url, cert_,
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_customers",)"
                   R"("arguments":{"limit":1}}})",
                   session);
  ASSERT_EQ(call.status, 200) << call.error;
  auto result = rpcMessage(call.body)["result"];
  EXPECT_FALSE(result["isError"].get<bool>()) << call.body;
  EXPECT_EQ(result["structuredContent"]["row_count"], 1) << call.body;

  // The connector's connections to the database are encrypted.
  auto rows =
      db_->query("SELECT count(*) FROM pg_stat_ssl JOIN pg_stat_activity USING (pid) WHERE ssl AND datname = '" +
                 db_->name() + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], "0");

  // A client that does not trust the certificate is refused by its own check; plain HTTP on the
  // TLS port gets no answer.
  EXPECT_NE(post(url, "/dev/null", "{}").error, "");
  auto plain = post("http://127.0.0.1:" + std::to_string(port) + "/mcp/shop", "", "{}");
  EXPECT_NE(plain.status, 200);

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(std::chrono::seconds(15)), 0);
}

TEST_F(TLSTest, UntrustedDatabaseCertificateStopsStartUpWithTheReason) {
  int port = testing::freePort();
  // velmo's own certificate is not the authority that signed the database server's.
  writeConfig(port, pgCA_);  // the policy is in the admin store
  std::string config = writeConfig(port, cert_, /*applyPolicy=*/false);
  auto run = runProcess({VELMO_BIN, "serve", "--config", config});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("certificate verify failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("building driver for connector \"shop\""), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmo
