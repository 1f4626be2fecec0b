// A served velmo over a real PostgreSQL shop for the reports tests: configuration, keys, and
// requests to the reports routes.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {

using testing::HttpReply;
using testing::runProcess;

inline const std::map<std::string, std::string> kJSON = {{"Content-Type", "application/json"}};

class ReportsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
  }

  // Writes the configuration (extra is appended as more YAML) and applies the shop's policy.
  // authExtra is added to the auth section (as flow-mapping entries).
  void configure(bool auth, const std::string& extra = "", const std::string& authExtra = "") {
    port_ = testing::freePort();
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                            "}\nstore: {driver: sqlite, path: " + dir_.path() +
                                            "/admin.db}\nconnectors:\n  - id: shop\n    database: "
                                            "{driver: postgres, dsn: \"" +
                                            db_->dsn() + "\"}\nauth: {enabled: " + (auth ? "true" : "false") +
                                            (authExtra.empty() ? "" : ", " + authExtra) +
                                            "}\naudit:\n  sqlite_path: " + dir_.path() + "/audit.db\n" + extra);
    std::string policy = dir_.write("policy.yaml",
                                    "query_timeout: 90s\ntables:\n  customers: {expose: true, mask_columns: [ssn]}\n"
                                    "  orders: {expose: true}\n");
    ASSERT_EQ(velmo({"policy", "apply", "--config", config_, "--file", policy, "shop"}).exitStatus, 0);
  }

  std::string createKey(const std::string& who) {
    EXPECT_EQ(velmo({"auth", "identity", "create", "--config", config_, who}).exitStatus, 0);
    auto key = velmo({"auth", "apikey", "create", "--config", config_, who});
    EXPECT_EQ(key.exitStatus, 0) << key.err;
    auto at = key.out.find("velmo_");
    return at == std::string::npos ? "" : key.out.substr(at, 70);
  }

  void start() {
    serve_ = std::make_unique<testing::ServeProcess>(VELMO_BIN, config_);
    ASSERT_TRUE(serve_->ok()) << serve_->error();
  }

  testing::ProcessResult velmo(std::vector<std::string> args) {
    args.insert(args.begin(), VELMO_BIN);
    return runProcess(args);
  }

  HttpReply get(const std::string& target, const std::string& token = "",
                std::map<std::string, std::string> headers = {}) {
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return testing::httpRequest(port_, "GET", target, headers, "");
  }

  HttpReply play(const std::string& body, const std::string& token = "", const std::string& requestID = "") {
    auto headers = kJSON;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    if (!requestID.empty()) headers["X-Velmo-Request-ID"] = requestID;
    return testing::httpRequest(port_, "POST", "/reports/playground/call", headers, body);
  }

  // The audit lines on standard output once want of them have arrived (or after five seconds).
  std::vector<nlohmann::json> auditLines(size_t want) {
    std::vector<nlohmann::json> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      std::istringstream in(serve_->stdoutText());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

}  // namespace velmo
