/*
 * Checks the metrics registry's text output and its counting under concurrency. One sample
 * registry feeds two tests: the first compares the output with an exact expected text, the second
 * has promtool judge it. The last test lets several threads create and increment the same series
 * at once.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmo::metrics {
namespace {

// Runs `promtool check metrics` on text; its output and exit status.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  auto path = std::filesystem::temp_directory_path() / ("velmo-metrics-" + std::to_string(getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // promtool reads it.
  std::ofstream(path) << text;
  std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  std::filesystem::remove(path);
  // The status is -1 when the command could not be started or did not exit normally, which no exit
  // code can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Registry& sample(Registry& r) {
  auto& calls = r.NewCounter("velmo_tool_calls_total", "Tool calls by verdict.", {"connector", "tool", "verdict"});
  calls.With({"shop", "search_orders", "allowed"}).Inc(3);
  // Quote, backslash and line break are the three characters FormatLabels escapes.
  calls.With({"shop", "weird \"name\"\\\n", "blocked"}).Inc();
  // The bounds are out of order on purpose of the test: the expected text lists them ascending.
  auto& lat =
      r.NewHistogram("velmo_tool_call_duration_seconds", "Tool call latency.", {0.5, 0.005, 0.1}, {"connector"});
  // The four values are exact in binary, so their sum prints as exactly 7.2587890625. Two fall at
  // or below 0.005, none up to 0.1, one up to 0.5 and one beyond, giving the cumulative counts 2,
  // 2, 3 and 4.
  lat.With({"shop"}).Observe(0.00390625);
  lat.With({"shop"}).Observe(0.0048828125);
  lat.With({"shop"}).Observe(0.25);
  lat.With({"shop"}).Observe(7);
  r.NewGauge("velmo_audit_entries_pending", "Audit rows not shipped yet.").With().Set(12);
  r.NewGaugeFunc("velmo_db_connections_in_use", "Connections on loan.", {"connector"}, [] {
    // "shop" comes before "books" here, while the expected output has them sorted.
    return std::vector<std::pair<Labels, double>>{{{"shop"}, 2}, {{"books"}, 0}};
  });
  return r;
}

TEST(Metrics, ExpositionText) {
  Registry r;
  EXPECT_EQ(sample(r).Write(),
            "# HELP velmo_audit_entries_pending Audit rows not shipped yet.\n"
            "# TYPE velmo_audit_entries_pending gauge\n"
            "velmo_audit_entries_pending 12\n"
            "# HELP velmo_db_connections_in_use Connections on loan.\n"
            "# TYPE velmo_db_connections_in_use gauge\n"
            "velmo_db_connections_in_use{connector=\"books\"} 0\n"
            "velmo_db_connections_in_use{connector=\"shop\"} 2\n"
            "# HELP velmo_tool_call_duration_seconds Tool call latency.\n"
            "# TYPE velmo_tool_call_duration_seconds histogram\n"
            "velmo_tool_call_duration_seconds_bucket{connector=\"shop\",le=\"0.005\"} 2\n"
            "velmo_tool_call_duration_seconds_bucket{connector=\"shop\",le=\"0.1\"} 2\n"
            "velmo_tool_call_duration_seconds_bucket{connector=\"shop\",le=\"0.5\"} 3\n"
            "velmo_tool_call_duration_seconds_bucket{connector=\"shop\",le=\"+Inf\"} 4\n"
            "velmo_tool_call_duration_seconds_sum{connector=\"shop\"} 7.2587890625\n"
            "velmo_tool_call_duration_seconds_count{connector=\"shop\"} 4\n"
            "# HELP velmo_tool_calls_total Tool calls by verdict.\n"
            "# TYPE velmo_tool_calls_total counter\n"
            "velmo_tool_calls_total{connector=\"shop\",tool=\"search_orders\",verdict=\"allowed\"} 3\n"
            "velmo_tool_calls_total{connector=\"shop\",tool=\"weird \\\"name\\\"\\\\\\n\",verdict=\"blocked\"} 1\n");
}

TEST(Metrics, PromtoolAcceptsTheText) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) {
    // make test installs it: there a missing promtool is a failure, not a shorter run.
    if (const char* required = getenv("VELMO_REQUIRE_TESTDB"); required && std::string(required) == "1")
      FAIL() << "promtool not installed (scripts/install-deps.sh installs it)";
    GTEST_SKIP() << "promtool not installed (scripts/install-deps.sh installs it)";
  }
  Registry r;
  auto [status, out] = promtoolCheck(sample(r).Write());
  EXPECT_EQ(status, 0) << out;
  // Output must be empty as well, so a message from promtool fails the test even when it exits
  // with 0.
  EXPECT_EQ(out, "");
}

TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
  Registry r;
  auto& c = r.NewCounter("velmo_x_total", "x", {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The threads cycle through the labels "0", "1" and "2" from different starting points, so
      // they race both to create a series and to increment it. A series created twice would lose
      // counts.
      for (int i = 0; i < 10000; ++i) c.With({std::to_string((t + i) % 3)}).Inc();
    });
  // Joining first makes all increments visible to the relaxed reads below, so the total must be
  // exactly 4 * 10000.
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  c.ForEach([&](const Labels&, const Counter& s) { total += s.Value(); });
  EXPECT_EQ(total, 40000u);
}

}  // namespace
}  // namespace velmo::metrics
