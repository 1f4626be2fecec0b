// /metrics of a served process: counters move by exactly the calls made, the text passes
// promtool's checks, and a real Prometheus server scrapes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// The value of one sample line (name with its labels as written), or -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line and the space ends the series name, so a
  // longer name with the same beginning does not match. The text must therefore begin with a
  // newline, which scrape() adds.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips that newline and the space: in "\nup 1" the match is at 0, "up" has two
  // characters, and the number starts at 0 + 2 + 2 = 4. stod stops at the end of the line.
  return std::stod(text.substr(at + series.size() + 2));
}

// Gives each test a served shop with the orders table exposed and an SQLite audit file. The policy
// is applied before the server starts, so the order tools are there from the first request. Tests
// read the metrics through scrape() and pick single values out with sample().
class MetricsScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    port_ = testing::freePort();
    config_ = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                            "}\nstore: {driver: sqlite, path: " + dir_.path() +
                                            "/admin.db}\nconnectors:\n  - id: shop\n    database: "
                                            "{driver: postgres, dsn: \"" +
                                            db_->dsn() + "\"}\naudit:\n  sqlite_path: " + dir_.path() + "/audit.db\n");
    auto policy = dir_.write("policy.yaml", "tables:\n  orders: {expose: true}\n");
    auto r = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", config_, "--file", policy, "shop"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    serve_ = std::make_unique<testing::ServeProcess>(VELMO_BIN, config_);
    ASSERT_TRUE(serve_->ok()) << serve_->error();
  }

  // Fetches the metrics and puts a newline in front, so that sample() can also find a series on
  // the very first line. Whoever needs the text as served must drop that character again.
  std::string scrape() {
    auto r = testing::httpRequest(port_, "GET", "/metrics", {}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return "\n" + r.body;
  }

  // Members are destroyed in reverse order, so serve_ goes first, while the database and the
  // directory it uses still exist.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  int port_ = 0;
  std::string config_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

// Compares a scrape taken before the calls with one taken after three good calls and one bad one.
TEST_F(MetricsScrapeTest, CountersMoveByExactlyTheCallsMade) {
  const std::string allowed = R"(velmo_tool_calls_total{connector="shop",tool="get_orders_by_pk",verdict="allowed"})";
  const std::string failed = R"(velmo_tool_calls_total{connector="shop",tool="search_orders",verdict="error"})";
  const std::string count = R"(velmo_tool_call_duration_seconds_count{connector="shop"})";
  std::string before = scrape();
  // A labelled counter has no line until a call with those labels is made, so the expected result
  // is -1 for absent, not 0.
  EXPECT_EQ(sample(before, allowed), -1);
  EXPECT_EQ(sample(before, "velmo_audit_entries_pending"), 0);
  EXPECT_EQ(sample(before, R"(velmo_mcp_sessions{connector="shop"})"), 0);
  double started = sample(before, "process_start_time_seconds");
  double nowSeconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The value must be a Unix time in seconds from the last ten minutes. An uptime or a zero would
  // fail here, and a time in milliseconds would fail the upper bound.
  EXPECT_GT(started, nowSeconds - 600) << before;
  EXPECT_LE(started, nowSeconds) << before;

  testing::McpSession s(port_, "/mcp/shop");
  ASSERT_TRUE(s.ok()) << s.error();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(s.call("get_orders_by_pk", "{\"id\":" + std::to_string(i) + "}").status, 200);
  // The bad column makes the tool fail, not the HTTP request, so the status is still 200. This is
  // the fourth call in the totals below.
  ASSERT_EQ(s.call("search_orders", R"({"filters":[{"column":"nope","op":"eq","value":1}]})").status, 200);

  // Observers run after the answer; give them a moment.
  std::string after;
  // Polls for about two seconds plus the time of the scrapes. If the count never reaches 4, the
  // last scrape goes on to the checks below, which then fail and print it.
  for (int i = 0; i < 100; ++i) {
    after = scrape();
    if (sample(after, count) >= 4) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sample(after, allowed), 3) << after;
  EXPECT_EQ(sample(after, count), 4) << after;
  EXPECT_EQ(sample(after, "velmo_audit_entries_pending"), 4) << after;
  double refused = sample(after, failed);
  double blocked = sample(after, R"(velmo_tool_calls_total{connector="shop",tool="search_orders",verdict="blocked"})");
  // The bad call may be counted as an error or as blocked, but only once. An absent series reads
  // as -1 and is raised to 0, since 1 + (-1) would hide the one that was counted.
  EXPECT_EQ(std::max(refused, 0.0) + std::max(blocked, 0.0), 1) << after;
  // The first scrape, the opening of the session and the four calls make six. It is a lower bound
  // because the number of polling scrapes varies.
  EXPECT_GE(sample(after, R"(velmo_http_requests_total{code="2xx"})"), 6) << after;
  EXPECT_EQ(sample(after, R"(velmo_mcp_sessions{connector="shop"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(velmo_db_connections_in_use{connector="shop"})"), 0) << after;  // all given back

  if (system("command -v promtool >/dev/null 2>&1") != 0) {
    // make test installs it: there a missing promtool is a failure, not a shorter run.
    if (getenv("VELMO_REQUIRE_TESTDB")) FAIL() << "promtool not installed (scripts/install-deps.sh installs it)";
    GTEST_SKIP() << "promtool not installed";
  }
  // substr(1) takes off the newline that scrape() added, so promtool sees the text as the server
  // sent it.
  auto file = dir_.write("metrics.txt", after.substr(1));
  auto check = testing::runProcess({"/bin/sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  // Any output at all fails the test, so a remark from promtool counts even when it exits with 0.
  EXPECT_EQ(check.out + check.err, "");
}

TEST_F(MetricsScrapeTest, PrometheusScrapesIt) {
  if (system("command -v prometheus >/dev/null 2>&1") != 0) {
    if (getenv("VELMO_REQUIRE_TESTDB")) FAIL() << "prometheus not installed (scripts/install-deps.sh installs it)";
    GTEST_SKIP() << "prometheus not installed";
  }
  // The call is made before Prometheus starts, so the counter already exists at its first scrape.
  testing::McpSession s(port_, "/mcp/shop");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s.call("get_orders_by_pk", R"({"id":1})").status, 200);
  int promPort = testing::freePort();
  auto cfg = dir_.write("prometheus.yml",
                        "global: {scrape_interval: 1s}\nscrape_configs:\n  - job_name: velmo\n"
                        "    static_configs: [{targets: [\"127.0.0.1:" +
                            std::to_string(port_) + "\"]}]\n");
  // ServeProcess runs Prometheus here instead of velmo: the config path stays empty, command
  // carries the arguments, and readyText is the log line that marks it as started.
  testing::ServeProcess prom("/usr/bin/prometheus", "",
                             {.out = testing::ServeProcess::Stdout::Null,
                              .startTimeout = 60s,
                              .readyText = "Server is ready to receive web requests.",
                              .command = {"--config.file=" + cfg, "--storage.tsdb.path=" + dir_.path() + "/tsdb",
                                          "--web.listen-address=127.0.0.1:" + std::to_string(promPort)}});
  ASSERT_TRUE(prom.ok()) << prom.error();
  nlohmann::json result;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Being ready does not mean having scraped, so the query is repeated until it returns a series.
  // A reply that is not valid JSON becomes a discarded value, fails is_object() and leads to
  // another try.
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = testing::httpRequest(promPort, "GET",
                                  "/api/v1/query?query=velmo_tool_calls_total%7Bverdict%3D%22allowed%22%7D", {}, "");
    if (r.status == 200) {
      result = nlohmann::json::parse(r.body, nullptr, false);
      if (result.is_object() && !result["data"]["result"].empty()) break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(result.is_object() && !result["data"]["result"].empty()) << result.dump();
  EXPECT_EQ(result["data"]["result"][0]["metric"]["tool"], "get_orders_by_pk");
  // The query API gives a sample as a pair of timestamp and value, with the value as a string;
  // hence index 1 and "1" in quotes.
  EXPECT_EQ(result["data"]["result"][0]["value"][1], "1");
  auto up = testing::httpRequest(promPort, "GET", "/api/v1/query?query=up", {}, "");
  auto upj = nlohmann::json::parse(up.body, nullptr, false);
  ASSERT_TRUE(upj.is_object()) << up.body;
  // Prometheus sets up to 1 for a target whose last scrape succeeded. The config has a single
  // target, so the first result is the velmo server.
  EXPECT_EQ(upj["data"]["result"][0]["value"][1], "1") << up.body;
}

}  // namespace
}  // namespace velmo
