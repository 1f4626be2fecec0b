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
  beast::flat_buffer buffer_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h) {
    auto s = Server::Listen({"127.0.0.1:0", "", ""}, std::move(h));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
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
  Client idle(server_->Port());
  auto running = std::async(std::launch::async, [&] { return Client(server_->Port()).send("GET", "/").body(); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(running.get(), "done\n");
}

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
    try {
      return Client(server_->Port()).send("GET", "/").body();
    } catch (...) {
      return std::string("closed");
    }
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto st = server_->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  release.set_value();
  running.get();
}

TEST(ServerListen, PortInUse) {
  auto first = Server::Listen({"127.0.0.1:0", "", ""}, [](Request&) { return Response{}; });
  ASSERT_TRUE(first);
  auto addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen({addr, "", ""}, [](Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: Address already in use");
  auto badCert =
      Server::Listen({"127.0.0.1:0", "/nonexistent.pem", "/nonexistent.key"}, [](Request&) { return Response{}; });
  ASSERT_FALSE(badCert);
  EXPECT_EQ(badCert.error().message().rfind("loading certificate /nonexistent.pem: ", 0), 0u);
}

}  // namespace
}  // namespace velmo::http
