/*
 * Runs a real server on a loopback port and checks its answers, limits and shutdown from the
 * client side. The fixture listens on a port the system picks, serves on a second thread, and
 * stops and joins in TearDown. Client speaks ordinary HTTP over one kept-alive connection, while
 * raw sockets cover an unfinished header, a declared body that is never sent and a refused
 * connection. Tests that need a request in progress hold the handler with a future or a sleep,
 * often with an atomic flag to show that it was entered.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

namespace velmo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A keep-alive client connection to the test server.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // Blocks until the whole answer is read, and throws when the connection fails. 11 means
  // HTTP/1.1, whose connections stay open by default, so send can be called again; prepare_payload
  // sets Content-Length from the body.
  bhttp::response<bhttp::string_body> send(const std::string& method, const std::string& target,
                                           const std::string& body = "") {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res;
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  // Kept across calls: a read may take in bytes past the end of one answer, and they belong to the
  // next.
  beast::flat_buffer buffer_;
};

class ServerTest : public ::testing::Test {
 protected:
  // The port is already listening when Listen returns, so a test may connect right after start,
  // even before the Serve thread runs; the connection waits in the backlog.
  void start(Handler h, Limits limits = {}) {
    auto s = Server::Listen({"127.0.0.1:0", "", "", limits}, std::move(h));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Shutdown makes Serve return, so it must come before the join. In a test that shut the server
  // down itself, this second call returns at once.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveRequestsReachTheHandler) {
  start([](Request& r) {
    auto res = Response::JSON(200, "{\"path\":\"" + r.Path + "\",\"q\":\"" + r.Query + "\",\"n\":" +
                                       std::to_string(r.Body.size()) + ",\"x\":\"" + r.Header.Get("x-test") + "\"}");
    return res;
  });
  Client c(server_->Port());
  auto a = c.send("POST", "/mcp/a?x=1", "hello");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), R"({"path":"/mcp/a","q":"x=1","n":5,"x":""})");
  EXPECT_EQ(a[bhttp::field::content_type], "application/json");
  auto b = c.send("GET", "/b");  // same connection
  EXPECT_EQ(b.body(), R"({"path":"/b","q":"","n":0,"x":""})");
}

// Declares one byte more than the default limit: 4 * 1024 * 1024 + 1 = 4194305.
TEST_F(ServerTest, OversizedBodyIsRefused) {
  start([](Request&) { return Response::Text(200, "ok"); });
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->Port()));
  // The declared length alone is enough for the refusal; the body is never sent.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "request body too large\n");
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ServerTest, SlowHandlerDoesNotBlockOtherConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  start([released](Request& r) {
    if (r.Path == "/slow") released.wait();
    return Response::Text(200, r.Path);
  });
  auto slow = std::async(std::launch::async, [&] { return Client(server_->Port()).send("GET", "/slow").body(); });
  Client fast(server_->Port());
  EXPECT_EQ(fast.send("GET", "/fast").body(), "/fast\n");  // answered while /slow is still running
  // Has to happen before the test ends: slow.get() waits for the handler, and so would the
  // future's destructor.
  release.set_value();
  EXPECT_EQ(slow.get(), "/slow\n");
}

TEST_F(ServerTest, ShutdownLetsRunningRequestFinish) {
  std::atomic<bool> entered{false};
  start([&](Request&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Response::Text(200, "done");
  });
  // Sends no request, so Shutdown has to close it as idle while the running request gets its 300
  // ms, well under the 5 s grace.
  Client idle(server_->Port());
  auto running = std::async(std::launch::async, [&] { return Client(server_->Port()).send("GET", "/").body(); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(running.get(), "done\n");
}

// The grace ends after 200 ms and the handler after about 700 ms, within the 2 s that Shutdown
// still allows after cancelling. The handler therefore finishes and nothing is left behind, yet
// the result is still the deadline error.
TEST_F(ServerTest, ShutdownPastGraceReportsError) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  start([&, released](Request&) {
    entered = true;
    released.wait();
    return Response::Text(200, "late");
  });
  auto running = std::async(std::launch::async, [&] {
    // The answer may arrive or the connection may be closed first; both are accepted, so the
    // result is not checked below.
    try {
      return Client(server_->Port()).send("GET", "/").body();
    } catch (...) {
      return std::string("closed");
    }
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The handler ends a while after the grace, before the server gives up on it for good.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    release.set_value();
  });
  auto st = server_->Shutdown(std::chrono::milliseconds(200));
  // Joined before the ASSERT, which leaves the test on failure: destroying a joinable thread
  // terminates the program.
  late.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  running.get();
}

// Reads from a raw connection until the server closes it; returns what arrived, or "(open)" when
// the connection is still open after limit.
std::string untilClosed(tcp::socket& socket, std::chrono::milliseconds limit) {
  // A blocking read could outlast limit, so the socket is polled every 10 ms instead.
  socket.non_blocking(true);
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) return got;  // closed
    got.append(buf, n);
  }
  return got + "(open)";
}

// io must outlive the returned socket, so callers declare it first.
tcp::socket rawConnection(boost::asio::io_context& io, uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

TEST_F(ServerTest, HeaderThatNeverEndsIsDroppedWhileOthersAreServed) {
  Limits limits;
  limits.HeaderTimeout = std::chrono::milliseconds(300);
  start([](Request&) { return Response::Text(200, "ok"); }, limits);
  boost::asio::io_context io;
  auto slow = rawConnection(io, server_->Port());
  // Neither the X-Slow line nor the header is ended, so the request never becomes complete and the
  // 300 ms HeaderTimeout applies.
  boost::asio::write(slow, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: 1")));
  EXPECT_EQ(Client(server_->Port()).send("GET", "/").body(), "ok\n");
  // Empty means closed without an answer; a connection still open after 5 s would give "(open)".
  EXPECT_EQ(untilClosed(slow, std::chrono::seconds(5)), "");
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
  Limits limits;
  limits.MaxConnections = 2;
  start([](Request&) { return Response::Text(200, "ok"); }, limits);
  auto a = std::make_unique<Client>(server_->Port());
  Client b(server_->Port());
  // The answer proves that a was accepted, and b connected before the third socket, so it is ahead
  // in the accept queue. With open at 2 of 2, the third is refused.
  ASSERT_EQ(a->send("GET", "/").body(), "ok\n");
  boost::asio::io_context io;
  auto third = rawConnection(io, server_->Port());
  std::string answer = untilClosed(third, std::chrono::seconds(5));
  // rfind limited to position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  a.reset();  // a place becomes free
  bool served = false;
  // The server notices the closed connection in its own time, so early tries may still be refused.
  // A 503 answer just fails the comparison; a try that throws waits 20 ms before the next.
  for (int i = 0; i < 100 && !served; ++i) {
    try {
      served = Client(server_->Port()).send("GET", "/").body() == "ok\n";
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(b.send("GET", "/").body(), "ok\n");
}

TEST_F(ServerTest, ConfiguredBodyLimit) {
  Limits limits;
  limits.MaxBodyBytes = 10;
  start([](Request& r) { return Response::Text(200, std::to_string(r.Body.size())); }, limits);
  // The limit is inclusive: 10 bytes reach the handler, 11 get 413.
  EXPECT_EQ(Client(server_->Port()).send("POST", "/", std::string(10, 'x')).body(), "10\n");
  auto refused = Client(server_->Port()).send("POST", "/", std::string(11, 'x'));
  EXPECT_EQ(refused.result_int(), 413);
}

TEST_F(ServerTest, FullWorkerPoolAnswers503AndRecovers) {
  Limits limits;
  limits.Workers = 1;
  // With one worker and no queue, a second request has nowhere to wait and must be answered 503
  // while /block is held.
  limits.QueuedRequests = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  start(
      [&, released](Request& r) {
        if (r.Path == "/block") {
          entered = true;
          released.wait();
        }
        return Response::Text(200, r.Path);
      },
      limits);
  auto blocked = std::async(std::launch::async, [&] { return Client(server_->Port()).send("GET", "/block").body(); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto busy = Client(server_->Port()).send("GET", "/other");
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy[bhttp::field::retry_after], "1");
  release.set_value();
  EXPECT_EQ(blocked.get(), "/block\n");
  EXPECT_EQ(Client(server_->Port()).send("GET", "/other").body(), "/other\n");
  EXPECT_LE(server_->CurrentStats().WorkerThreads, 1u);
}

TEST(ServerListen, PortInUse) {
  // Listening without Serve is enough to hold the port. The destructor's Shutdown then finds no
  // connection and no busy request to wait for.
  auto first = Server::Listen({"127.0.0.1:0", "", ""}, [](Request&) { return Response{}; });
  ASSERT_TRUE(first);
  auto addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen({addr, "", ""}, [](Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  // Port 0 leaves no address conflict, so the certificate is what fails; it is loaded before the
  // socket is opened. The end of the message comes from the TLS library, so only the prefix is
  // compared.
  auto badCert =
      Server::Listen({"127.0.0.1:0", "/nonexistent.pem", "/nonexistent.key"}, [](Request&) { return Response{}; });
  ASSERT_FALSE(badCert);
  EXPECT_EQ(badCert.error().message().rfind("loading certificate /nonexistent.pem: ", 0), 0u);
}

}  // namespace
}  // namespace velmo::http
