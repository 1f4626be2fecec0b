/*
 * Exercises the client against a local server and covers its three outcomes: a response of
 * whatever status, a transport failure whose text names the method and URL, and a wait ended by
 * the context. The expected error texts are compared in full or by prefix, so changing their
 * wording in Do breaks these tests.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <future>

#include "support/local_http_server.h"

namespace velmo::http {
namespace {

using velmo::testing::LocalHTTPServer;
using velmo::testing::LocalReply;
using velmo::testing::LocalRequest;

TEST(Client, SendsRequestsAndReturnsEveryStatus) {
  // Guards seen, which the server's handler writes and the test body reads.
  std::mutex mu;
  LocalRequest seen;
  LocalHTTPServer server([&](const LocalRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    if (r.path == "/missing") return LocalReply{404, "text/plain", "nope", {}};
    if (r.path == "/moved") return LocalReply{302, "text/plain", "", {{"Location", "/final"}}};
    return LocalReply{200, "application/json", "{\"path\":\"" + r.path + "\"}", {{"X-Reply", "yes"}}};
  });
  auto ctx = Context::Background();

  auto ok = Get(ctx, server.url() + "/a");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, "{\"path\":\"/a\"}");
  EXPECT_EQ(ok->Header.Get("x-reply"), "yes");

  // A 404 is a response, not a failure, so the result holds a value.
  auto missing = Get(ctx, server.url() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "nope");

  // The 302 itself is not returned: the client follows it, and the body shows the path of the
  // second request.
  auto moved = Get(ctx, server.url() + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, 200);
  EXPECT_EQ(moved->Body, "{\"path\":\"/final\"}");

  ClientRequest post;
  post.Method = "POST";
  post.URL = server.url() + "/ingest";
  post.Header.Set("Content-Type", "application/json");
  post.Header.Set("Authorization", "Bearer t");
  post.Body = "[1,2,3]";
  auto posted = Do(ctx, post);
  ASSERT_TRUE(posted) << posted.error().message();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "[1,2,3]");
  EXPECT_EQ(seen.headers["authorization"], "Bearer t");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
}

TEST(Client, TransportFailuresNameTheRequest) {
  LocalHTTPServer server([](const LocalRequest&) { return LocalReply{200, "text/plain", std::string(2048, 'x'), {}}; });
  auto ctx = Context::Background();

  // The server sends 2048 bytes, twice what this request accepts.
  ClientRequest small;
  small.URL = server.url() + "/big";
  small.MaxBodyBytes = 1024;
  auto big = Do(ctx, small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "GET \"" + small.URL + "\": response body exceeds 1024 bytes");

  auto refused = Get(ctx, "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("GET \"http://127.0.0.1:1/x\": ")) << refused.error().message();

  // The scheme is outside the http and https that the client allows libcurl, so nothing is read
  // from disk.
  auto scheme = Get(ctx, "file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().message().starts_with("GET \"file:///etc/passwd\": ")) << scheme.error().message();
}

TEST(Client, ContextEndsTheWait) {
  std::promise<void> release;
  auto released = release.get_future().share();
  LocalHTTPServer server([released](const LocalRequest&) {
    // Holds the answer back until the test releases it, with 30 s as the upper bound.
    released.wait_for(std::chrono::seconds(30));
    return LocalReply{200, "text/plain", "late", {}};
  });

  // 200 ms is shorter than Get's default of 30 s, so the context sets the limit and the error has
  // to carry its kind.
  auto expiring = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto timedOut = Get(expiring, server.url() + "/slow");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "GET \"" + server.url() + "/slow\": context deadline exceeded");
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kDeadlineExceeded);

  // Without a deadline, the cancellation can end the transfer only through the progress callback.
  auto cancelled = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled.Cancel();
  });
  auto stopped = Get(cancelled, server.url() + "/slow");
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "GET \"" + server.url() + "/slow\": context canceled");
  // Lets handlers that are still waiting finish before the server is destroyed.
  release.set_value();
}

}  // namespace
}  // namespace velmo::http
