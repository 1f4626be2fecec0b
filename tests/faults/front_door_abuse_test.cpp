// The front door under abuse, against `velmo serve` as a process: thousands of idle connections,
// slow headers, a flood of sessions and a full worker pool must not take the server down or
// keep it from answering a normal call. Figures are printed for the record; what is asserted is
// that the server keeps serving and stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/pgscratch.h"
#include "support/process.h"
#include "support/serve_process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in kB).
long procStatus(pid_t pid, const std::string& key) {
  // Returns -1 when the file cannot be opened, as after the process has ended, or when no line
  // starts with the key. The colon in the match keeps a key from matching a longer name, and stol
  // skips the blanks before the number and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Lifts the soft limit on open files to the hard one, which needs no privilege. Child processes
// inherit the limit, so this has to run before the server is started.
void raiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// One kept-alive connection that posts MCP messages.
class KeepAlive {
 public:
  // Connects at once and throws if that fails, since no error_code is passed.
  explicit KeepAlive(int port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  }
  // Blocks until the whole reply is read, so requests on one connection never overlap. An empty
  // session leaves the header out, which is how an initialize is sent.
  bhttp::response<bhttp::string_body> post(const std::string& path, const std::string& body,
                                           const std::string& session = "") {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::accept, "application/json, text/event-stream");
    if (!session.empty()) req.set("Mcp-Session-Id", session);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res;
  }

 private:
  // The socket is built on io_, so io_ must stay declared before it. The buffer lives as long as
  // the connection because a read may take in bytes beyond the current reply, which the next read
  // needs.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"flood","version":"1"}}})";

// SetUp prepares the database and picks the port, but starts no server: a test calls serve()
// itself, with the settings it wants to strain, before it uses call() or serve_.
class FrontDoorAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseFileLimit();
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    port_ = testing::freePort();
  }

  // A served shop with the given extra server settings (YAML flow entries).
  void serve(const std::string& serverExtra, const std::string& policy = "tables:\n  orders: {expose: true}\n") {
    // serverExtra lands inside the flow mapping: "header_timeout: 2s" gives "server: {port: N,
    // header_timeout: 2s}".
    auto cfg = dir_.write("config.yaml", "server: {port: " + std::to_string(port_) +
                                             (serverExtra.empty() ? "" : ", " + serverExtra) +
                                             "}\nstore: {driver: sqlite, path: " + dir_.path() +
                                             "/admin.db}\nconnectors:\n  - id: shop\n    database: {driver: "
                                             "postgres, dsn: \"" +
                                             db_->dsn() + "\"}\n");
    auto file = dir_.write("policy.yaml", policy);
    auto r = testing::runProcess({VELMO_BIN, "policy", "apply", "--config", cfg, "--file", file, "shop"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Memory figures are about velmo, not about the sanitizer keeping freed blocks in quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps options already set and appends to them with a colon: "a=1" becomes
    // "a=1:quarantine_size_mb=0", while an unset or empty variable gets no leading colon.
    std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    // The new process is started before the assignment destroys the previous one, and both use
    // port_. A test that serves twice must therefore stop the first server itself.
    serve_ = std::make_unique<ServeProcess>(
        VELMO_BIN, cfg,
        ServeProcess::Options{.out = ServeProcess::Stdout::Null, .env = {{"ASAN_OPTIONS", asanOptions}}});
    ASSERT_TRUE(serve_->ok()) << serve_->error();
  }

  // One call through a fresh session; its HTTP status (0 when the transport failed).
  int call(const std::string& tool = "get_orders_by_pk", const std::string& args = R"({"id":1})") {
    testing::McpSession s(port_, "/mcp/shop");
    if (!s.ok()) return 0;
    return s.call(tool, args).status;
  }

  // Members are destroyed in reverse order: the server process goes first, then its database, then
  // the directory with its config and store.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratch> db_;
  std::unique_ptr<ServeProcess> serve_;
  int port_ = 0;
};

TEST_F(FrontDoorAbuseTest, ThousandsOfIdleConnectionsDoNotCrowdOutACall) {
  serve("");
  pid_t pid = serve_->pid();
  // Made before the baseline is read, so that what a first call costs the server is not charged to
  // the idle connections.
  ASSERT_EQ(call(), 200);
  long threadsBefore = procStatus(pid, "Threads"), rssBefore = procStatus(pid, "VmRSS");
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 5000; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    idle.push_back(std::move(s));
  }
  // A connect can succeed before the server has accepted the connection, so it gets a moment to
  // take them all in before it is measured.
  std::this_thread::sleep_for(500ms);
  long threads = procStatus(pid, "Threads"), rss = procStatus(pid, "VmRSS");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call(), 200);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "[ figures  ] 5000 idle connections: threads " << threadsBefore << " -> " << threads << ", RSS "
            << rssBefore / 1024 << " -> " << rss / 1024 << " MiB; a call then took " << took.count() << " ms\n";
  EXPECT_LE(threads, threadsBefore + 4) << "idle connections must not hold threads";
  // 128 MiB over 5000 connections allows about 26 kB for each.
  EXPECT_LT(rss - rssBefore, 128 * 1024) << "kB for 5000 idle connections";
  EXPECT_LT(took, 5s);
}

TEST_F(FrontDoorAbuseTest, SlowHeadersAreClosedAfterTheHeaderTimeWhileOthersAreServed) {
  serve("header_timeout: 2s");
  asio::io_context io;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)});
    // The header block is never finished with an empty line, so the server keeps waiting for the
    // rest of the request.
    asio::write(s, asio::buffer(std::string("POST /mcp/shop HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ")));
    slow.push_back(std::move(s));
  }
  EXPECT_EQ(call(), 200);
  // Longer than the 2 s header timeout, so that all 200 connections are past it.
  std::this_thread::sleep_for(3s);
  int closed = 0;
  for (auto& s : slow) {
    // Without this, a connection the server had left open would block the read forever instead of
    // reporting would_block.
    s.non_blocking(true);
    char c;
    boost::system::error_code ec;
    // A drip that finds the connection gone: the read sees the end (or a reset).
    for (int i = 0; i < 100; ++i) {
      s.read_some(asio::buffer(&c, 1), ec);
      if (ec != asio::error::would_block) break;
      std::this_thread::sleep_for(20ms);
    }
    // A connection still open after 100 tries, about 2 s, ends on would_block and is not counted;
    // nor is one that delivered a byte, which leaves ec clear.
    if (ec && ec != asio::error::would_block) ++closed;
  }
  EXPECT_EQ(closed, 200);
  EXPECT_EQ(call(), 200);
}

TEST_F(FrontDoorAbuseTest, SessionFloodStaysWithinTheCap) {
  serve("max_sessions: 1000");
  pid_t pid = serve_->pid();
  KeepAlive conn(port_);
  auto first = conn.post("/mcp/shop", kInitialize);
  std::string firstSession(first["Mcp-Session-Id"]);
  ASSERT_FALSE(firstSession.empty());
  long rssEarly = 0;
  std::vector<double> ms;
  std::string last;
  // Starts at 1 because the initialize above was the first of the 20000.
  for (int i = 1; i < 20000; ++i) {
    auto began = std::chrono::steady_clock::now();
    auto r = conn.post("/mcp/shop", kInitialize);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    ASSERT_EQ(r.result_int(), 200) << i;
    last = std::string(r["Mcp-Session-Id"]);
    // By now twice the cap has been opened, so the table is full and later growth cannot come from
    // filling it.
    if (i == 2000) rssEarly = procStatus(pid, "VmRSS");
  }
  long rssLate = procStatus(pid, "VmRSS");
  // The window must lie inside ms, which holds 19999 entries; the last one starts at 18999.
  auto mean = [&](size_t from, size_t n) {
    double s = 0;
    for (size_t i = from; i < from + n; ++i) s += ms[i];
    return s / static_cast<double>(n);
  };
  std::cout << "[ figures  ] initialize: first 1000 " << mean(0, 1000) << " ms, last 1000 "
            << mean(ms.size() - 1000, 1000) << " ms; RSS after 2000 " << rssEarly / 1024 << " MiB, after 20000 "
            << rssLate / 1024 << " MiB\n";
  // The cap let the oldest sessions go; the newest works.
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";
  EXPECT_EQ(conn.post("/mcp/shop", list, firstSession).result_int(), 404);
  EXPECT_EQ(conn.post("/mcp/shop", list, last).result_int(), 200);
  // 32 MiB over the roughly 18000 sessions opened since the early reading is under 2 kB each, so
  // sessions that were dropped but not freed would show.
  EXPECT_LT(rssLate - rssEarly, 32 * 1024) << "kB grown while the table was full";
}

TEST_F(FrontDoorAbuseTest, FullWorkerPoolAnswers503AndRecovers) {
  // The sleep holds a worker long enough for the four calls to overlap.
  ASSERT_EQ(db_->exec("CREATE VIEW slow_one AS SELECT 1 AS id, pg_sleep(1.5)::text AS nap"), "");
  serve("workers: 2, max_queued_requests: 1", "query_timeout: 10s\ntables:\n  slow_one: {expose: true}\n");
  std::vector<testing::McpSession> sessions;
  // Sessions are opened up front so that the handshakes do not compete for the small pool. The
  // vector must not grow once the threads hold references into it.
  for (int i = 0; i < 4; ++i) sessions.emplace_back(port_, "/mcp/shop");
  for (auto& s : sessions) ASSERT_TRUE(s.ok()) << s.error();
  std::vector<std::future<testing::HttpReply>> calls;
  for (auto& s : sessions)
    calls.push_back(std::async(std::launch::async, [&s] { return s.call("search_slow_one", "{}"); }));
  int ok = 0, busy = 0;
  for (auto& c : calls) {
    auto r = c.get();
    if (r.status == 200) ++ok;
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.headers["retry-after"], "1");
    }
  }
  // Two calls run, one waits in the queue and is served later, and the fourth finds no room: 2 + 1
  // = 3 succeed.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(call("search_slow_one", "{}"), 200);
}

TEST_F(FrontDoorAbuseTest, SessionsOutliveAReload) {
  serve("");
  testing::McpSession s(port_, "/mcp/shop");
  ASSERT_TRUE(s.ok()) << s.error();
  serve_->signal(SIGHUP);
  // Waiting for the message ensures that the call below meets the reloaded server, with a session
  // opened before the reload.
  ASSERT_TRUE(serve_->waitForStderr("reload complete", 30s)) << serve_->stderrText();
  EXPECT_EQ(s.call("get_orders_by_pk", R"({"id":1})").status, 200);
}

TEST_F(FrontDoorAbuseTest, WithoutAuthenticationOnlyLoopbackListensUnlessAHostIsSet) {
  serve("");
  std::string err = serve_->stderrText();
  EXPECT_NE(err.find("velmo listening addr=127.0.0.1:" + std::to_string(port_)), std::string::npos) << err;
  EXPECT_NE(err.find("authentication is off, so only this machine can connect"), std::string::npos) << err;
  serve_->signal(SIGTERM);
  // The port has to be free before the second serve() binds it again.
  ASSERT_EQ(serve_->wait(15s), 0);
  serve("host: \"0.0.0.0\"");
  err = serve_->stderrText();
  EXPECT_NE(err.find("velmo listening addr=0.0.0.0:" + std::to_string(port_)), std::string::npos) << err;
  EXPECT_EQ(err.find("only this machine"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmo
