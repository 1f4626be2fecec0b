/*
 * Calls the handler as a plain function, with no server or socket, and checks its status codes,
 * bodies and counters. One handler takes all the batches in turn, so the totals read afterwards
 * show which of them were counted.
 */
#include "collector/collector.h"

#include <gtest/gtest.h>

namespace velmo::collector {
namespace {

// Fills only the request line and the body; no headers are set, so ingest must work without a
// content type.
http::Response send(const http::Handler& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  http::Request req;
  req.Method = method;
  req.Path = path;
  req.Target = path;
  req.Body = body;
  return h(req);
}

TEST(Collector, IngestAnswersAndCounts) {
  // Shared by all cases on purpose of the totals below; a new handler per case would lose them.
  auto h = NewHandler();
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "", 405, "method not allowed\n"},
      {"PUT", "[]", 405, "method not allowed\n"},
      {"POST", "{}", 400, "invalid batch: want a JSON array of audit entries, got a JSON object\n"},
      {"POST", "[1]", 400, "invalid batch: entry 0: want a JSON object, got a JSON number\n"},
      {"POST", "[{\"tool\":1}]", 400, "invalid batch: entry 0: tool must be a string\n"},
      {"POST", "[{\"row_count\":\"3\"}]", 400, "invalid batch: entry 0: row_count must be an integer\n"},
      {"POST", "[", 400, "invalid batch: not valid JSON\n"},
      {"POST", "[]", 202, ""},
      {"POST", R"([{"tool":"t","duration_ms":3,"extra":true},{},{"identity":null}])", 202, ""},
      {"POST", "[{},{},{},{},{}]", 202, ""},
  };
  for (const auto& c : cases) {
    auto r = send(h, c.method, "/ingest", c.body);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.Body, c.answer) << c.method << " " << c.body;
  }
  // Only the accepted batches count: [] (0), three entries, five entries.
  auto stats = send(h, "GET", "/stats");
  EXPECT_EQ(stats.Status, 200);
  // Checked on /stats, whose answer is JSON, while the refusals are plain text.
  EXPECT_EQ(stats.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(stats.Body, "{\"batches_received\":3,\"entries_received\":8}\n");
  // Another method on /stats gets the same 200.
  EXPECT_EQ(send(h, "POST", "/stats").Status, 200);
  EXPECT_EQ(send(h, "GET", "/other").Status, 404);
  // A second handler starts from zero.
  EXPECT_EQ(send(NewHandler(), "GET", "/stats").Body, "{\"batches_received\":0,\"entries_received\":0}\n");
}

}  // namespace
}  // namespace velmo::collector
