/*
 * Pins the exact output of the report helpers, the shape of the runtime report and the queueing of
 * its webhook. Most JSON is compared as text, so key order, escaping and the trailing newline
 * count as behaviour. The webhook tests talk to local HTTP servers; HeldEndpoint withholds its
 * answers, which keeps the sender thread busy in one request while the test fills the queue behind
 * it.
 */
#include "reports/reports.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "reports/internal.h"
#include "support/local_http_server.h"

namespace velmo::reports {
namespace {

using namespace std::chrono_literals;

// Absent, malformed or below 1 gives 50, and anything above 1000 is cut to 1000. Overflow keeps
// its sign: the long run of nines is too large and gives 1000, its negative is below 1 and gives
// 50. A leading plus is accepted, a leading space is not.
TEST(Reports, RecentLimitRules) {
  struct Case {
    std::optional<std::string> text;
    int64_t want;
  } cases[] = {{std::nullopt, 50},
               {"", 50},
               {"abc", 50},
               {"0", 50},
               {"-5", 50},
               {"12x", 50},
               {" 5", 50},
               {"500", 500},
               {"+7", 7},
               {"1000", 1000},
               {"1001", 1000},
               {"99999999999999999999999", 1000},
               {"-99999999999999999999999", 50}};
  for (const auto& c : cases) EXPECT_EQ(RecentLimit(c.text), c.want) << c.text.value_or("(absent)");
}

TEST(Reports, QueryValueTakesTheFirstDecodedValue) {
  EXPECT_EQ(QueryValue("limit=5&limit=6", "limit"), "5");
  // Key and value are both decoded: %6D is "m", %33 is "3" and the plus is a space.
  EXPECT_EQ(QueryValue("a=1&li%6Dit=%33+", "limit"), "3 ");
  // A bare key is present with an empty value, which differs from the nullopt of an absent key.
  EXPECT_EQ(QueryValue("limit", "limit"), "");
  EXPECT_EQ(QueryValue("limits=4", "limit"), std::nullopt);
  EXPECT_EQ(QueryValue("", "limit"), std::nullopt);
}

TEST(Reports, JSONEscapesMarkupCharacters) {
  nlohmann::ordered_json j{{"a<b>", "x & <script>"}};
  EXPECT_EQ(EncodeJSON(j), R"({"a\u003cb\u003e":"x \u0026 \u003cscript\u003e"})");
}

// Input order is shuffled: schema_overview must precede search_t because "c" sorts before "e". The
// empty path of zeta becomes /mcp/zeta, while /custom is kept.
TEST(Reports, DocsSortConnectorsAndToolsByteWise) {
  auto tool = [](std::string name) {
    return tools::Definition{{name, "d <" + name + ">", nlohmann::json{{"type", "object"}}}, nullptr};
  };
  std::vector<server::MCPEndpoint> eps{
      {"zeta", "", {tool("search_t"), tool("schema_overview"), tool("get_t_by_pk"), tool("aggregate_t")}},
      {"Alpha", "/custom", {}}};
  auto docs = buildMCPDocs(eps);
  EXPECT_EQ(
      *MCPDocsFor(docs, Context::Background(), mcp::TokenInfo{}),
      R"({"connectors":[{"id":"Alpha","path":"/custom","tools":[]},{"id":"zeta","path":"/mcp/zeta","tools":[)"
      R"({"name":"aggregate_t","description":"d \u003caggregate_t\u003e","input_schema":{"type":"object"}},)"
      R"({"name":"get_t_by_pk","description":"d \u003cget_t_by_pk\u003e","input_schema":{"type":"object"}},)"
      R"({"name":"schema_overview","description":"d \u003cschema_overview\u003e","input_schema":{"type":"object"}},)"
      R"({"name":"search_t","description":"d \u003csearch_t\u003e","input_schema":{"type":"object"}}]}]})"
      "\n");
  // A caller sees the tools its view lets through; a view that cannot be read fails the answer.
  eps[0].View = [](const Context&, const mcp::TokenInfo& caller) -> Result<mcp::ToolFilter> {
    if (caller.UserID == "broken") return Fail("admin store down");
    return mcp::ToolFilter([](std::string_view name) { return name == "search_t"; });
  };
  // Built again so that the docs are made from the endpoint that now has a view.
  docs = buildMCPDocs(eps);
  EXPECT_EQ(*MCPDocsFor(docs, Context::Background(), mcp::TokenInfo{"ann"}),
            R"({"connectors":[{"id":"Alpha","path":"/custom","tools":[]},{"id":"zeta","path":"/mcp/zeta","tools":[)"
            R"({"name":"search_t","description":"d \u003csearch_t\u003e","input_schema":{"type":"object"}}]}]})"
            "\n");
  EXPECT_FALSE(MCPDocsFor(docs, Context::Background(), mcp::TokenInfo{"broken"}));
}

TEST(RuntimeReport, MeminfoAndReportShape) {
  // MemFree sits between the two wanted lines, so a lookup that takes the wrong line shows up.
  auto m = parseMeminfo("MemTotal:       16384 kB\nMemFree:  10 kB\nMemAvailable:    8192 kB\n");
  EXPECT_EQ(m.TotalBytes, 16384u * 1024);
  EXPECT_EQ(m.AvailableBytes, 8192u * 1024);
  EXPECT_EQ(parseMeminfo("MemTotal: 4 kB\n").AvailableBytes, 0u);

  RuntimeReport r;
  r.PID = 7;
  r.OS = "linux";
  r.Arch = "amd64";
  r.Memory = {100, 100};  // available not below total: no used_bytes
  EXPECT_EQ(ToJSON(r)["host"].dump(),
            R"({"os":"linux","arch":"amd64","cpus":1,"threads":1,"memory":{"total_bytes":100,"available_bytes":100}})");
  // Zero available means unknown, so used_bytes must go too instead of claiming that the whole 100
  // is in use.
  r.Memory = {100, 0};
  EXPECT_EQ(ToJSON(r)["host"]["memory"].dump(), R"({"total_bytes":100})");
  r.Memory = {};
  EXPECT_FALSE(ToJSON(r)["host"].contains("memory"));
  EXPECT_FALSE(ToJSON(r).contains("audit_store"));
  EXPECT_FALSE(ToJSON(r)["process"].contains("executable"));
}

TEST(RuntimeReport, CollectsThisProcess) {
  // The audit file is expected not to exist in the working directory: its size lookup fails and
  // the size stays 0, while its disk is still measured.
  auto r = ToJSON(collectRuntimeReport("audit-in-cwd.db"));
  EXPECT_EQ(r["process"]["pid"], getpid());
  EXPECT_GT(r["host"]["memory"]["total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(r["process_memory"]["resident_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(r["host"]["threads"].get<int64_t>(), 1);
  // A path without a directory is measured on the working directory's file system.
  EXPECT_EQ(r["audit_store"]["path"], "audit-in-cwd.db");
  EXPECT_EQ(r["audit_store"]["size_bytes"], 0);
  EXPECT_EQ(r["audit_store"]["disk"]["path"], r["process"]["working_dir"]);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this fixes the order in which ToJSON adds its parts.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "uptime_sec", "process", "host", "process_memory",
                                            "working_disk", "audit_store"}));
  EXPECT_FALSE(diskUsage("/no/such/dir").has_value());
}

// The endpoint holds its answers until released, recording every body.
class HeldEndpoint {
 public:
  HeldEndpoint()
      : http_([this](const testing::LocalRequest& req) {
          std::unique_lock<std::mutex> lock(mu_);
          bodies_.push_back(req.body);
          cv_.notify_all();
          // Waiting gives up mu_, so waitFor and bodies can run meanwhile. released_ is not reset,
          // so requests after the release are answered at once.
          cv_.wait(lock, [&] { return released_; });
          return testing::LocalReply{200, "text/plain", "", {}};
        }) {}
  // Frees handlers still waiting before the members, the server among them, are destroyed.
  ~HeldEndpoint() { release(); }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::string url() const { return http_.url() + "/hook"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> bodies_;
  // Declared last, so it starts after and is destroyed before the mutex, condition and list its
  // handler uses.
  testing::LocalHTTPServer http_;
};

// With a limit of 3, "0" is in flight and 1, 2, 3 fill the queue; 4, 5 and 6 then push those out,
// giving three drops.
TEST(RuntimeWebhook, FullQueueDropsTheOldestPosts) {
  HeldEndpoint endpoint;
  RuntimeWebhook hook(endpoint.url(), nullptr, 3);
  hook.Post("0");
  // Without this wait "0" could still be queued and be pushed out as well, making four drops.
  ASSERT_TRUE(endpoint.waitFor(1));  // the sender is now held by the endpoint
  for (int i = 1; i <= 6; ++i) hook.Post(std::to_string(i));
  EXPECT_EQ(hook.Dropped(), 3u);
  endpoint.release();
  ASSERT_TRUE(endpoint.waitFor(4));
  // Leaves time for a post that should have been dropped to arrive and spoil the comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(endpoint.bodies(), (std::vector<std::string>{"0", "4", "5", "6"}));
}

TEST(RuntimeWebhook, SendReportsStatusAndTransportFailures) {
  testing::LocalHTTPServer refusing([](const testing::LocalRequest&) {
    return testing::LocalReply{503, "text/plain", "", {}};
  });
  // A null client makes send use the plain http::Do. Calling send directly bypasses the queue and
  // returns the status to the test.
  RuntimeWebhook hook(refusing.url(), nullptr);
  auto st = hook.send(Context::Background(), "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "status 503");
  // Redirects are not followed, so the 307 itself comes back as the failure.
  testing::LocalHTTPServer redirecting([](const testing::LocalRequest&) {
    return testing::LocalReply{307, "text/plain", "", {{"Location", "/x"}}};
  });
  EXPECT_EQ(RuntimeWebhook(redirecting.url(), nullptr).send(Context::Background(), "{}").error().message(),
            "status 307");
}

}  // namespace
}  // namespace velmo::reports
