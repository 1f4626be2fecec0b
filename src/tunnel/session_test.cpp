// Sessions against the fake edge: a real gRPC server with mutual TLS on loopback.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/fake_edge.h"
#include "tunnel/frames.h"
#include "tunnel/tunnel.h"

namespace velmo::tunnel {
namespace {

using testing::EdgeSession;
using testing::FakeEdge;
using testing::Frame;
using namespace std::chrono_literals;

// Holds requests whose body is "slow" until opened.
struct Gate {
  // Guards entered and open; cv announces a change to either.
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and is never lowered, so it does not tell how many callers are still inside.
  int entered = 0;
  bool open = false;

  // The arrival is announced before blocking, which lets a test know that a handler is really
  // occupied. Once the gate is open, later callers go straight through.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Gives up with false after 20 seconds, so a request that never arrives fails the test instead
  // of hanging it.
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A session of connect() on a thread of its own.
struct Running {
  // The session thread uses ctx and writes result, so result may be read only after the join.
  Context ctx = Context::WithCancel(Context::Background());
  Status result;
  std::thread thread;
  // Cancels before joining, since otherwise the join could wait for a session that nothing ends.
  // After wait() the thread is no longer joinable and the join is skipped.
  ~Running() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  // Call at most once, as a thread can be joined only once. It does not cancel: the session must
  // end by itself or through ctx.
  Status wait() {
    thread.join();
    return result;
  }
};

// Runs the agent's connect() against an edge inside the test process. A test starts the agent with
// start(), takes the edge's end of the session from nextSession(), and trades frames over it. The
// certificates are made once for the whole suite, while each test gets a gate of its own.
class TunnelSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new testing::EdgePki(testing::EdgePki::Make(*dir_));
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, because the PKI was made from the directory.
    delete pki_;
    delete dir_;
  }
  // A fatal failure here makes GoogleTest skip the test body, so a broken PKI is reported as such
  // and not as a failed connection.
  void SetUp() override { ASSERT_EQ(pki_->error, ""); }
  void TearDown() override { gate_.release(); }

  // A working setup for the agent; tests change single fields to get their case. The one
  // connector, "shop", is the one request() names.
  TunnelClient::Settings settings(const std::string& url) {
    TunnelClient::Settings s;
    s.EdgeURL = url;
    s.AgentID = "agent-1";
    s.CertificatePEM = pki_->AgentCertPEM;
    s.PrivateKeyPEM = pki_->AgentKeyPEM;
    s.CACertificatePEM = pki_->CaPEM;
    s.ConnectorPaths = {{"shop", "/mcp/shop"}};
    return s;
  }

  // Answers "slow" after the gate opens, "big:N" with N bytes, anything else with itself.
  http::Handler handler() {
    // Captures the fixture, which therefore has to outlive the session. Several requests can be in
    // here at once, and Gate does its own locking for that.
    return [this](http::Request& req) {
      if (req.Body == "slow") gate_.pass();
      http::Response r;
      r.Header.Set("Content-Type", "text/plain");
      if (req.Body.starts_with("big:")) {
        // "big:8388609" gives a body of 8388609 bytes: the count starts after the four characters
        // of the prefix.
        r.Body.assign(std::stoul(req.Body.substr(4)), 'x');
      } else {
        r.Body = req.Body;
      }
      return r;
    };
  }

  // The thread gets its own copy of the settings. The raw pointer to Running stays valid when the
  // unique_ptr is moved to the caller, and Running's destructor joins the thread before the object
  // goes away.
  std::unique_ptr<Running> start(TunnelClient::Settings s) {
    auto run = std::make_unique<Running>();
    run->thread = std::thread([this, r = run.get(), s] { r->result = TunnelClient(s).connect(r->ctx, handler()); });
    return run;
  }

  // Carries what handle() insists on: a configured connector, or the answer is 404, and a caller
  // subject, or it is 401. The method is left unset, so the handler sees a POST.
  static Frame request(const std::string& id, const std::string& body) {
    Frame f;
    f.set_kind(v1::FRAME_KIND_MCP_REQUEST);
    f.set_request_id(id);
    f.set_connector_id("shop");
    f.set_payload(body);
    f.mutable_caller()->set_subject("alice");
    return f;
  }
  static Frame ofKind(v1::FrameKind kind) {
    Frame f;
    f.set_kind(kind);
    return f;
  }
  // Pings and waits for the pong, skipping nothing else.
  static std::optional<Frame> ping(EdgeSession& s) {
    if (!s.send(ofKind(v1::FRAME_KIND_PING))) return std::nullopt;
    // pongFrame sets no request_id, so a pong cannot be tied to one particular ping.
    return s.awaitAnswer("", 10s);
  }

  static testing::TempDir* dir_;
  static testing::EdgePki* pki_;
  Gate gate_;
};

testing::TempDir* TunnelSession::dir_ = nullptr;
testing::EdgePki* TunnelSession::pki_ = nullptr;

// Walks one session through its normal life: registration, ping, two overlapping requests, a
// cancel and a clean end.
TEST_F(TunnelSession, RegistersRelaysAndAnswersPings) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  // Declared after edge and so destroyed before it: the agent's session is over before the edge
  // goes away, even when an assertion leaves the test early.
  auto run = start(settings(edge.url()));
  auto session = edge.nextSession();
  ASSERT_NE(session, nullptr);
  const Frame& reg = session->registration();
  EXPECT_EQ(reg.kind(), v1::FRAME_KIND_REGISTER);
  EXPECT_EQ(reg.agent_id(), "agent-1");
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(reg.session_id().size(), 36u);
  // EXPECT_NEAR takes doubles, which hold a millisecond count of this size exactly. The tolerance
  // is 10 seconds.
  EXPECT_NEAR(static_cast<double>(reg.sent_unix_milli()), static_cast<double>(unixMilliNow()), 10000.0);

  auto pong = ping(*session);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind(), v1::FRAME_KIND_PONG);
  EXPECT_EQ(pong->agent_id(), "agent-1");
  EXPECT_GT(pong->sent_unix_milli(), 0);

  // A cancel for a running request is ignored: the request still answers.
  ASSERT_TRUE(session->send(request("slow-1", "slow")));
  // Without this wait the cancel could reach the agent before the handler has the request, and the
  // test would no longer cover a running one.
  ASSERT_TRUE(gate_.waitEntered(1));
  Frame cancel = ofKind(v1::FRAME_KIND_CANCEL);
  cancel.set_request_id("slow-1");
  ASSERT_TRUE(session->send(cancel));
  // Sent while "slow-1" is still held at the gate, so its answer shows that one blocked handler
  // does not hold up the others.
  ASSERT_TRUE(session->send(request("echo-1", "hello")));
  auto echo = session->awaitAnswer("echo-1");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->kind(), v1::FRAME_KIND_MCP_RESPONSE);
  EXPECT_EQ(echo->payload(), "hello");
  EXPECT_EQ(testing::frameHeader(*echo, "Content-Type"), "text/plain");
  gate_.release();
  auto slow = session->awaitAnswer("slow-1");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->payload(), "slow");

  session->finish();
  // Joins the session thread, which ends because the edge finished the stream; ctx has not been
  // cancelled at this point.
  auto st = run->wait();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// Fills every slot with blocked requests, then checks that a ping is answered and one more request
// is refused, and that the slots work again once the gate opens.
TEST_F(TunnelSession, FullSlotsRefuseAtOnceAndPingsStillAnswer) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  auto run = start(settings(edge.url()));  // MaxConcurrent 0: 32 slots
  auto session = edge.nextSession();
  ASSERT_NE(session, nullptr);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(session->send(request("slow-" + std::to_string(i), "slow")));
  // All 32 must be inside the handler first; otherwise the extra request might still find a free
  // slot.
  ASSERT_TRUE(gate_.waitEntered(32));

  auto pong = ping(*session);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind(), v1::FRAME_KIND_PONG);
  ASSERT_TRUE(session->send(request("one-too-many", "hello")));
  // The gate is still closed, so no slot can come free meanwhile: an answer now has to be the
  // refusal.
  auto refused = session->awaitAnswer("one-too-many", 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), v1::FRAME_KIND_ERROR);
  EXPECT_EQ(refused->http_status(), 429);
  EXPECT_EQ(refused->payload(), R"({"error":"agent concurrency limit reached"})");
  EXPECT_EQ(refused->connector_id(), "");
  EXPECT_EQ(refused->agent_id(), "agent-1");

  gate_.release();
  // The handlers are released together and may finish in any order, so each answer is awaited by
  // its own id.
  for (int i = 0; i < 32; ++i) {
    auto done = session->awaitAnswer("slow-" + std::to_string(i));
    ASSERT_TRUE(done.has_value()) << i;
    EXPECT_EQ(done->kind(), v1::FRAME_KIND_MCP_RESPONSE);
  }
  // The slots are free again.
  ASSERT_TRUE(session->send(request("after", "hello")));
  auto after = session->awaitAnswer("after");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->kind(), v1::FRAME_KIND_MCP_RESPONSE);
}

// An edge that sends the next request the moment it has an answer finds the slot free again.
TEST_F(TunnelSession, AnsweredRequestHasFreedItsSlot) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  auto s = settings(edge.url());
  // With a single slot, freeing it only after the answer is out would let the next request meet a
  // full agent and be refused.
  s.MaxConcurrent = 1;
  auto run = start(s);
  auto session = edge.nextSession();
  ASSERT_NE(session, nullptr);
  // The order of freeing and answering is a race between threads, which one round could pass by
  // luck; 300 rounds make a wrong order likely to show.
  for (int i = 0; i < 300; ++i) {
    std::string id = "seq-" + std::to_string(i);
    ASSERT_TRUE(session->send(request(id, "hello")));
    auto got = session->awaitAnswer(id);
    ASSERT_TRUE(got.has_value()) << id;
    ASSERT_EQ(got->kind(), v1::FRAME_KIND_MCP_RESPONSE) << id << ": " << got->payload();
  }
}

// Checks both sides of the body limit on a single session, which has to survive the refusal.
TEST_F(TunnelSession, ResponseSizeLimitKeepsTheSessionUp) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  auto run = start(settings(edge.url()));
  auto session = edge.nextSession();
  ASSERT_NE(session, nullptr);
  // 8388608 bytes is 8 MiB and just fits; one byte more gives the 502. The third case repeats the
  // first to show that large responses still pass after a refusal.
  struct Case {
    size_t bytes;
    v1::FrameKind kind;
    int status;
  } cases[] = {
      {8388608, v1::FRAME_KIND_MCP_RESPONSE, 200},
      {8388609, v1::FRAME_KIND_ERROR, 502},
      {8388608, v1::FRAME_KIND_MCP_RESPONSE, 200},
  };
  // Numbers the ids, since two cases share a size and ids built from it would collide.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "big-" + std::to_string(n++);
    ASSERT_TRUE(session->send(request(id, "big:" + std::to_string(c.bytes))));
    auto got = session->awaitAnswer(id);
    ASSERT_TRUE(got.has_value()) << c.bytes << " bytes ended the session";
    EXPECT_EQ(got->kind(), c.kind) << c.bytes;
    EXPECT_EQ(got->http_status(), c.status) << c.bytes;
    if (c.kind == v1::FRAME_KIND_MCP_RESPONSE) {
      EXPECT_EQ(got->payload().size(), c.bytes);
    } else {
      EXPECT_EQ(got->payload(), R"({"error":"agent response exceeds tunnel size limit"})");
    }
  }
  EXPECT_TRUE(ping(*session).has_value());
}

// Covers three ways a registration can fail: an error frame, an RPC status and silence. connect()
// must report each with its own message.
TEST_F(TunnelSession, RefusedOrUnansweredRegistration) {
  struct Case {
    FakeEdge::Registration mode;
    std::string error;
  } cases[] = {
      {FakeEdge::Registration::kRefuseFrame,
       "edge rejected tunnel registration: answered with FRAME_KIND_ERROR instead of FRAME_KIND_REGISTERED"},
      {FakeEdge::Registration::kRefuseStatus,
       "edge rejected tunnel registration: rpc error: code = PermissionDenied desc = agent is not enrolled"},
      {FakeEdge::Registration::kSilent, "edge rejected tunnel registration: no answer within 1s"},
  };
  for (const auto& c : cases) {
    FakeEdge edge(*pki_, c.mode);
    ASSERT_TRUE(edge.ok()) << edge.error();
    auto s = settings(edge.url());
    // Keeps the silent case short and is the "1s" in its expected message.
    s.RegistrationTimeout = 1s;
    auto began = std::chrono::steady_clock::now();
    // Runs on the test's own thread, since connect() is expected to return without help. Nothing
    // cancels this context, so the error has to come from the registration.
    Status st = TunnelClient(s).connect(Context::Background(), handler());
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    // connect() makes a single attempt; trying again is left to Serve.
    EXPECT_EQ(edge.registrations(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  }
}

TEST_F(TunnelSession, EndOfTheStream) {
  struct Case {
    std::string name;
    // A member function pointer, so the same steps run for either way of ending the session.
    void (EdgeSession::*end)();
    std::string error;  // empty: a clean end
  } cases[] = {
      {"edge finishes", &EdgeSession::finish, ""},
      {"edge drops", &EdgeSession::drop,
       "receiving from the edge: rpc error: code = Unavailable desc = edge dropped the stream"},
  };
  for (const auto& c : cases) {
    FakeEdge edge(*pki_);
    ASSERT_TRUE(edge.ok()) << edge.error();
    auto run = start(settings(edge.url()));
    auto session = edge.nextSession();
    ASSERT_NE(session, nullptr);
    // Proves that frames flow both ways before the end, so the result belongs to an established
    // session and not to a failed registration.
    ASSERT_TRUE(ping(*session).has_value());
    ((*session).*c.end)();
    Status st = run->wait();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Cancelling the context is a normal way to stop: connect() returns success, soon, and the edge
// sees the session end too.
TEST_F(TunnelSession, EndOfTheRunEndsTheSessionWithoutError) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  auto run = start(settings(edge.url()));
  auto session = edge.nextSession();
  ASSERT_NE(session, nullptr);
  auto began = std::chrono::steady_clock::now();
  run->ctx.Cancel();
  Status st = run->wait();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(session->waitEnded());
}

// The agent speaks TLS 1.3 only: an edge that offers at most TLS 1.2 gets no tunnel, though the
// same listener completes a handshake with a client that accepts TLS 1.2.
TEST_F(TunnelSession, RefusesAnEdgeBelowTls13) {
  testing::Tls12Edge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  {
    // A plain OpenSSL client goes first, to prove that the listener works; without it, a dead
    // listener could pass for a refused protocol version. A client context does not verify the
    // server's certificate by default, so no CA is loaded here.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    BIO* bio = BIO_new_connect(("127.0.0.1:" + std::to_string(edge.port())).c_str());
    SSL* ssl = SSL_new(ctx.get());
    // Hands the BIO over to ssl, so SSL_free below releases both.
    SSL_set_bio(ssl, bio, bio);
    EXPECT_EQ(SSL_connect(ssl), 1) << "the TLS 1.2 listener does not work at all";
    EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.2");
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, and connect() is called on this same one next.
    // tls.cpp reports the oldest queued error, so a leftover entry could end up in the message
    // checked below.
    ERR_clear_error();
  }
  Status st = TunnelClient(settings(edge.url())).connect(Context::Background(), handler());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("connecting to edge " + edge.url() + ": TLS handshake: "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("protocol version"), std::string::npos) << st.error().message();
  // The edge counts the failed handshake on its own side, perhaps after connect() has returned, so
  // allow it up to 50 times 20 ms, one second.
  for (int i = 0; i < 50 && edge.failed() < 1; ++i) std::this_thread::sleep_for(20ms);
  // Just the plain client above; the agent's handshake must not add to it.
  EXPECT_EQ(edge.completed(), 1);
}

// The two cases fail at different stages. The agent checks the edge's certificate during its
// handshake, but in TLS 1.3 the client finishes its side before the server has judged the client
// certificate, so that refusal shows only once the agent tries to register.
TEST_F(TunnelSession, CertificatesFromOtherAuthorities) {
  FakeEdge edge(*pki_);
  ASSERT_TRUE(edge.ok()) << edge.error();
  struct Case {
    std::string name, cert, key, ca, error;
  } cases[] = {
      // The edge refuses an agent certificate it did not issue.
      {"agent certificate from another CA", pki_->StrangerCertPEM, pki_->StrangerKeyPEM, pki_->CaPEM,
       "edge rejected tunnel registration: rpc error: code = Unavailable"},
      // The agent trusts only its CA, not the edge's.
      {"edge certificate from another CA", pki_->AgentCertPEM, pki_->AgentKeyPEM, pki_->StrangerCaPEM,
       "connecting to edge " + edge.url() + ": TLS handshake: edge certificate not trusted"},
  };
  for (const auto& c : cases) {
    auto s = settings(edge.url());
    s.CertificatePEM = c.cert;
    s.PrivateKeyPEM = c.key;
    s.CACertificatePEM = c.ca;
    Status st = TunnelClient(s).connect(Context::Background(), handler());
    ASSERT_FALSE(st.has_value()) << c.name;
    // Compares the beginning only, because the rest of the message is detail from the libraries.
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.name << ": " << st.error().message();
  }
  // Checked after both cases: neither agent got as far as registering.
  EXPECT_EQ(edge.registrations(), 0u);
}

// Serve retries a refused registration after 1 second with the warning, and after a clean end
// reconnects without one.
TEST_F(TunnelSession, ServeReconnects) {
  FakeEdge edge(*pki_, FakeEdge::Registration::kRefuseStatus);
  ASSERT_TRUE(edge.ok()) << edge.error();
  // Log lines, and Serve on a thread of its own; both undone however the test ends.
  struct Served {
    // Guards logs, which Serve's thread appends to while the test reads.
    std::mutex mu;
    std::string logs;
    Context ctx = Context::WithCancel(Context::Background());
    std::thread thread;
    // The sink is in place before the thread starts, so the first warning cannot be missed.
    Served() {
      log::SetSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(mu);
        logs.append(line);
      });
    }
    // The sink points into this object and Serve may log until it returns, so the thread is joined
    // before the sink is removed.
    ~Served() {
      ctx.Cancel();
      if (thread.joinable()) thread.join();
      log::SetSink(nullptr);
    }
    std::string text() {
      std::lock_guard<std::mutex> lock(mu);
      return logs;
    }
  } served;
  served.thread = std::thread([&] { TunnelClient(settings(edge.url())).Serve(served.ctx, handler()); });

  auto refused = edge.nextSession();
  ASSERT_NE(refused, nullptr);
  // Switched while Serve waits out its 1 second backoff, so the next attempt is accepted.
  edge.setRegistration(FakeEdge::Registration::kAccept);
  auto accepted = edge.nextSession();
  ASSERT_NE(accepted, nullptr);
  // Each attempt registers under a fresh session id.
  EXPECT_NE(accepted->registration().session_id(), refused->registration().session_id());
  std::string warning =
      "WARN agent tunnel disconnected; retrying edge=" + edge.url() +
      " error=\"edge rejected tunnel registration: rpc error: code = PermissionDenied desc = agent is not "
      "enrolled\" backoff=1s\n";
  // No wait is needed: the warning belongs to the first attempt, and the second has already
  // registered.
  EXPECT_NE(served.text().find(warning), std::string::npos) << served.text();

  accepted->finish();
  auto again = edge.nextSession();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(ping(*again).has_value());
  // Had the clean end counted as another failure, nextBackoff would have turned the 1s into 2s and
  // a second warning would show it.
  EXPECT_EQ(served.text().find("backoff=2s"), std::string::npos) << served.text();

  auto began = std::chrono::steady_clock::now();
  served.ctx.Cancel();
  // Joined here so that the time measured covers the whole shutdown; the destructor then finds
  // nothing left to join.
  served.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
}  // namespace velmo::tunnel
