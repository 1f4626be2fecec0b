// SIGTERM while velmo serve is still starting (a database or identity provider that never
// answers) or while a background task is stuck on a silent peer: the process ends promptly with
// status 0, says when shutdown began and ended, and leaves its stores intact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "sqlitedb/sqlitedb.h"
#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;

// A loopback TCP listener that accepts connections and never says a word.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);  // the kernel completes handshakes; nothing is ever read or written
  }
  ~SilentPeer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string integrity(const std::string& path) {
  auto db = sqlitedb::Database::Open(path, 5000);
  if (!db) return db.error().message();
  auto stmt = (*db)->Prepare("PRAGMA integrity_check", Context::Background());
  if (!stmt) return stmt.error().message();
  if (!stmt->Step().value_or(false)) return "no answer";
  return stmt->ColumnText(0);
}

class StartupTest : public ::testing::Test {
 protected:
  // A served shop on dsn; extra holds further top-level sections, shipper the audit shipper's
  // flow mapping.
  std::string config(const std::string& dsn, const std::string& extra = "", const std::string& shipper = "") {
    port_ = testing::freePort();
    std::string audit = "audit:\n  sqlite_path: " + dir_.path() + "/audit.db\n";
    if (!shipper.empty()) audit += "  shipper: " + shipper + "\n";
    return dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                         "}\nstore: {driver: sqlite, path: " + dir_.path() + "/admin.db}\n" + audit +
                                         extra + "connectors:\n  - id: shop\n    database: {driver: postgres, dsn: \"" +
                                         dsn + "\"}\n");
  }

  // SIGTERM once `after` appears on standard error; the process must end at once and cleanly.
  void stopAfter(ServeProcess& serve, const std::string& after) {
    ASSERT_TRUE(serve.waitForStderr(after, 30s)) << serve.stderrText();
    std::this_thread::sleep_for(300ms);  // into the step that waits on the silent peer
    auto began = std::chrono::steady_clock::now();
    serve.signal(SIGTERM);
    auto status = serve.wait(10s);
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM:\n" << serve.stderrText();
    EXPECT_EQ(*status, 0) << serve.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    std::string err = serve.stderrText();
    EXPECT_NE(err.find("shutdown started"), std::string::npos) << err;
    EXPECT_NE(err.find("signal=SIGTERM"), std::string::npos) << err;
    EXPECT_NE(err.find("shutdown complete"), std::string::npos) << err;
    EXPECT_EQ(err.find("error:"), std::string::npos) << err;
    EXPECT_EQ(integrity(dir_.path() + "/audit.db"), "ok");
    EXPECT_EQ(integrity(dir_.path() + "/admin.db"), "ok");
  }

  testing::TempDir dir_;
  int port_ = 0;
};

TEST_F(StartupTest, StopWhileTheDatabaseNeverAnswers) {
  SilentPeer db;
  auto cfg = config("postgres://velmo:velmo@127.0.0.1:" + std::to_string(db.port()) +
                    "/shop?sslmode=disable&connect_timeout=60");
  ServeProcess serve(VELMO_BIN, cfg, {.readyText = ""});
  stopAfter(serve, "admin store opened");
  EXPECT_EQ(serve.stderrText().find("velmo listening"), std::string::npos);
}

TEST_F(StartupTest, StopWhileTheIdentityProviderNeverAnswers) {
  SilentPeer idp;
  auto cfg = config("postgres://velmo:velmo@127.0.0.1:1/shop?sslmode=disable",
                    "auth:\n  enabled: true\n  oidc: {issuer: \"http://127.0.0.1:" + std::to_string(idp.port()) +
                        "\", audience: velmo}\n");
  ServeProcess serve(VELMO_BIN, cfg, {.readyText = ""});
  stopAfter(serve, "admin store opened");
}

TEST_F(StartupTest, StopWhileTheShipLoopWaitsOnASilentEndpoint) {
  VELMO_REQUIRE_POSTGRES(server);
  testing::PgScratch db(server);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_EQ(db.loadFixture("tools/shop.sql"), "");
  SilentPeer endpoint;
  auto cfg = config(db.dsn(), "",
                    "{endpoint: \"http://127.0.0.1:" + std::to_string(endpoint.port()) + "/ingest\", interval: 100ms}");
  ServeProcess serve(VELMO_BIN, cfg);
  ASSERT_TRUE(serve.ok()) << serve.error();
  testing::McpSession session(port_, "/mcp/shop");
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(session.call("schema_overview", "{}").status, 200);
  stopAfter(serve, "velmo listening");
}

}  // namespace
}  // namespace velmo
