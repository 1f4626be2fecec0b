#include "cloudagent/client.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "driver/driver.h"
#include "driver/postgres/postgres.h"
#include "support/fake_control_plane.h"
#include "support/pgscratch.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo::cloudagent {
namespace {

using testing::FakeControlPlane;

struct PemReq {
  explicit PemReq(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~PemReq() { X509_REQ_free(req); }
  X509_REQ* req = nullptr;
};

class ClientTest : public ::testing::Test {
 protected:
  State enrolled() {
    auto s = Enroll(ctx_, cp_.url() + "///", FakeControlPlane::kToken, statePath_, "v9");
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : State{};
  }
  FakeControlPlane cp_;
  testing::TempDir dir_;
  std::string statePath_ = dir_.path() + "/state/agent.json";
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, EnrollSendsOnlyTheRequestAndKeepsTheKey) {
  State s = enrolled();
  EXPECT_EQ(s.ControlURL, cp_.url());
  EXPECT_EQ(s.AgentID, FakeControlPlane::kAgentID);
  auto reqs = cp_.requests("/agent/v1/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/agent/v1/enroll");
  EXPECT_EQ(reqs[0].authorization, "");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body.value("version", ""), "v9");
  EXPECT_EQ(body.value("hostname", ""), hostName());
  EXPECT_EQ(reqs[0].body.find("PRIVATE KEY"), std::string::npos);
  // The request's subject is only the host name, and its key is Ed25519.
  PemReq csr(body.value("csr_pem", ""));
  ASSERT_NE(csr.req, nullptr);
  X509_NAME* subject = X509_REQ_get_subject_name(csr.req);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
            hostName());
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.req);
  EXPECT_EQ(exts ? sk_X509_EXTENSION_num(exts) : 0, 0);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.req);
  EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  // The stored key is PKCS #8 and belongs to the request.
  ASSERT_EQ(s.PrivateKeyPEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(s.PrivateKeyPEM.data(), static_cast<int>(s.PrivateKeyPEM.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
  auto loaded = LoadState(statePath_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->CACertificatePEM, cp_.caPEM());
}

TEST_F(ClientTest, AnIncompleteEnrollmentAnswerNeverReplacesAGoodState) {
  State good = enrolled();
  for (const char* key : {"secret", "edge_url", "certificate_pem", "environment_id"}) {
    cp_.dropEnrollKeys({key});
    auto s = Enroll(ctx_, cp_.url(), FakeControlPlane::kToken, statePath_, "v9");
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().message(), "enrollment answer from " + cp_.url() + "/agent/v1/enroll lacks " + key +
                                       "; the agent state was not written");
    auto kept = LoadState(statePath_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->PrivateKeyPEM, good.PrivateKeyPEM) << key;
  }
}

TEST_F(ClientTest, AnswersOtherThanSuccess) {
  State s = enrolled();
  std::string hb = cp_.url() + "/agent/v1/agents/agent-7/heartbeat";
  std::string ps = cp_.url() + "/agent/v1/agents/agent-7/policy-status";
  config::Config cfg;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Status()> call;
    std::string want;  // "" for success
  };
  auto heartbeat = [&] { return SendHeartbeat(ctx_, cfg, std::chrono::steady_clock::now(), "v9", false, s); };
  auto status = [&] { return ReportPolicyStatus(ctx_, s, cloudapi::PolicyStatus{.AgentID = "agent-7"}); };
  const Case cases[] = {
      {"heartbeat ok", [] {}, heartbeat, ""},
      {"200 with an empty body", [&] { cp_.failPath("/heartbeat", 200, ""); }, heartbeat,
       "decoding response from " + hb + ": "},
      {"answer values must be strings", [&] { cp_.failPath("/heartbeat", 200, R"({"n":1})"); }, heartbeat,
       "decoding response from " + hb + ": field n: expected a string, got number"},
      {"401 with a padded body", [&] { cp_.failPath("/heartbeat", 401, "  unauthorized \n"); }, heartbeat,
       "posting to " + hb + ": 401 Unauthorized: unauthorized"},
      {"a redirect is not followed", [&] { cp_.redirectPath("/heartbeat", "/agent/v1/agents/agent-7/heartbeat2"); },
       heartbeat, "posting to " + hb + ": 302 Found: "},
      {"204 to a status report", [] {}, status, ""},
      {"redirected status report", [&] { cp_.redirectPath("/policy-status", "/elsewhere"); }, status,
       "posting to " + ps + ": 302 Found: "},
  };
  for (const auto& c : cases) {
    cp_.failPath("/heartbeat", 0);
    cp_.redirectPath("/heartbeat", "");
    cp_.redirectPath("/policy-status", "");
    c.arrange();
    auto st = c.call();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
    }
  }
  // The redirect target was never asked.
  EXPECT_TRUE(cp_.requests("/heartbeat2").empty());
  EXPECT_TRUE(cp_.requests("/elsewhere").empty());
}

TEST_F(ClientTest, ASilentControlPlaneIsGivenUpOnWithTheCallersTime) {
  State s = enrolled();
  cp_.stallPath("/desired-state", std::chrono::seconds(60));
  auto began = std::chrono::steady_clock::now();
  auto got = FetchDesiredState(Context::WithTimeout(ctx_, std::chrono::milliseconds(500)), s);
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(got.error().message().rfind("posting to " + cp_.url() + "/agent/v1/agents/agent-7/desired-state: ", 0), 0u)
      << got.error().message();
  cp_.stallPath("/desired-state", std::chrono::milliseconds(0));
}

TEST_F(ClientTest, NoEventsMakeNoRequestAndEventsGoAsOneArray) {
  State s = enrolled();
  ASSERT_TRUE(SendOperationalEvents(ctx_, {}, s));
  EXPECT_TRUE(cp_.requests("/events").empty());
  cloudapi::OperationalEvent e{.EventID = "e1", .TenantID = "t", .AgentID = "a", .Verdict = "allowed"};
  ASSERT_TRUE(SendOperationalEvents(ctx_, {e, e}, s));
  auto reqs = cp_.requests("/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, std::string("Bearer ") + FakeControlPlane::kSecret);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body).size(), 2u);
}

TEST_F(ClientTest, HeartbeatReportsConnectorsAndHostFigures) {
  VELMO_REQUIRE_POSTGRES(server);
  driver::postgres::RegisterDriver(driver::DefaultRegistry());
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.exec("CREATE TABLE a (id int PRIMARY KEY); CREATE TABLE b (id int); CREATE VIEW v AS SELECT 1 AS x;"),
            "");
  State s = enrolled();
  config::Config cfg;
  cfg.Connectors = {{"", "", {"postgres", db.dsn()}},
                    {"down", "/x", {"postgres", "host=127.0.0.1 port=1 dbname=none connect_timeout=2"}}};
  auto off = buildHeartbeat(ctx_, cfg, std::chrono::steady_clock::now(), "v9", false);
  ASSERT_EQ(off.Connectors.size(), 2u);
  EXPECT_EQ(
      cloudapi::ToJSON(off.Connectors[0]).dump(),
      R"({"id":"default","path":"/mcp/default","driver":"postgres","status":"configured","tables":0,"procedures":0})");
  EXPECT_EQ(off.Connectors[1].Path, "/x");
  EXPECT_EQ(off.Runtime.OS, "linux");
  EXPECT_GT(off.Runtime.CPUs, 0);
  EXPECT_GT(off.Runtime.HostMemoryTotalBytes, 0u);
  EXPECT_EQ(off.Runtime.HostMemoryUsedBytes + off.Runtime.HostMemoryAvailableBytes, off.Runtime.HostMemoryTotalBytes);
  EXPECT_GT(off.Runtime.DiskTotalBytes, 0u);
  EXPECT_GE(off.Runtime.CPUUsedPercent, 0.0);
  EXPECT_LE(off.Runtime.CPUUsedPercent, 100.0);
  auto on = buildHeartbeat(ctx_, cfg, std::chrono::steady_clock::now(), "v9", true);
  EXPECT_EQ(on.Connectors[0].Status, "online");
  EXPECT_EQ(on.Connectors[0].Tables, 3);
  EXPECT_EQ(on.Connectors[1].Status, "error");
  EXPECT_FALSE(on.Connectors[1].LastError.empty());
  ASSERT_TRUE(SendHeartbeat(ctx_, cfg, std::chrono::steady_clock::now(), "v9", true, s));
  auto sent = nlohmann::json::parse(cp_.requests("/heartbeat").back().body);
  EXPECT_EQ(sent["connectors"][1]["status"], "error");
  EXPECT_EQ(sent["runtime"].size(), 14u);
  config::Config none;
  auto empty = cloudapi::ToJSON(buildHeartbeat(ctx_, none, std::chrono::steady_clock::now(), "v9", true));
  EXPECT_TRUE(empty["connectors"].is_array());
  EXPECT_TRUE(empty["connectors"].empty());
}

}  // namespace
}  // namespace velmo::cloudagent
