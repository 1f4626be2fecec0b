/*
 * Plays the edge's side of the agent tunnel on a loopback TLS port that demands a client
 * certificate. A stream gets a Reactor, run by gRPC's threads, and an EdgeSession::State that it
 * shares with the test's EdgeSession. The first frame goes to FakeEdge::Impl, which answers as
 * scripted and then queues the session for nextSession; later frames go to the caller waiting for
 * their request id or else to the inbox. Outgoing frames pass through an outbox, since gRPC allows
 * one write at a time, and finishing the stream waits until that is empty.
 */
#include "support/fake_edge.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "support/process.h"
#include "tunnel/tunnel.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

namespace velmo::testing {

using tunnel::v1::AgentTunnel;
namespace v1 = tunnel::v1;

namespace {

// Returns an empty string if the file cannot be opened, the same result as for an empty file.
std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Makes <name>.key and <name>.pem signed by <ca> (or self-signed when ca is empty).
std::string makeCert(const TempDir& dir, const std::string& name, const std::string& cn, const std::string& ca,
                     const std::string& extensions) {
  // Returns "" on success and otherwise the failing openssl step with its stderr. The file names
  // share this base, so a later call can refer to an authority by its name alone.
  std::string base = dir.path() + "/" + name;
  if (ca.empty()) {
    auto r =
        runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", "/CN=" + cn});
    return r.exitStatus == 0 ? "" : "openssl req -x509: " + r.err;
  }
  auto csr = runProcess({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
  if (csr.exitStatus != 0) return "openssl req: " + csr.err;
  // The extensions go through a file because openssl x509 -req takes them from -extfile.
  std::string ext = dir.write(name + ".ext", extensions);
  std::string caBase = dir.path() + "/" + ca;
  // -CAcreateserial creates the serial file when the authority signs its first certificate, and
  // -CAserial keeps that file inside the temporary directory.
  auto sign = runProcess({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", caBase + ".pem", "-CAkey",
                          caBase + ".key", "-CAcreateserial", "-CAserial", caBase + ".srl", "-out", base + ".pem",
                          "-days", "2", "-extfile", ext});
  return sign.exitStatus == 0 ? "" : "openssl x509 -req: " + sign.err;
}

}  // namespace

// Makes two authorities and the certificates under them, then loads them as PEM text. It stops at
// the first failure with error set and the PEM fields still empty, so callers check error first.
EdgePki EdgePki::Make(const TempDir& dir) {
  EdgePki p;
  const std::string serverExt = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string clientExt = "extendedKeyUsage=clientAuth\n";
  // The order matters, as an authority must exist before it signs. The stranger has the same
  // common name as the agent, agent-1, and differs by its issuer, which the edge does not trust.
  // The c_str() calls give the tuples one common type, and the strings behind them outlive the
  // loop.
  for (auto [name, cn, ca, ext] :
       {std::tuple{"ca", "edge test CA", "", ""}, std::tuple{"server", "localhost", "ca", serverExt.c_str()},
        std::tuple{"agent", "agent-1", "ca", clientExt.c_str()}, std::tuple{"stranger-ca", "stranger CA", "", ""},
        std::tuple{"stranger", "agent-1", "stranger-ca", clientExt.c_str()}}) {
    p.error = makeCert(dir, name, cn, ca, ext);
    if (!p.error.empty()) return p;
  }
  auto pem = [&](const std::string& f) { return readFile(dir.path() + "/" + f); };
  p.CaPEM = pem("ca.pem");
  p.ServerCertPEM = pem("server.pem");
  p.ServerKeyPEM = pem("server.key");
  p.AgentCertPEM = pem("agent.pem");
  p.AgentKeyPEM = pem("agent.key");
  p.StrangerCaPEM = pem("stranger-ca.pem");
  p.StrangerCertPEM = pem("stranger.pem");
  p.StrangerKeyPEM = pem("stranger.key");
  return p;
}

// Shared by a stream's reactor (gRPC threads) and the test's EdgeSession.
struct EdgeSession::State {
  std::mutex mu;
  std::condition_variable cv;
  Frame registration;
  std::deque<Frame> inbox;
  // Callers waiting for the answer to one request, woken alone when it arrives.
  struct Waiter {
    std::condition_variable cv;
    std::optional<Frame> frame;
  };
  // Points at objects on the stack of awaitAnswer. An entry may be used just while mu is held,
  // because the waiting call removes it under mu before it returns.
  std::map<std::string, Waiter*> waiters;
  // gRPC holds a pointer to the front frame during a write. Appending to a deque leaves references
  // to its elements valid, so send may queue more frames meanwhile.
  std::deque<Frame> outbox;  // front is being written while writing
  bool writing = false;
  bool finishRequested = false;
  grpc::Status finishStatus;
  bool ended = false;
  grpc::ServerBidiReactor<Frame, Frame>* reactor = nullptr;  // until the stream is done

  // Starts the next write or the deferred finish; call without mu held.
  void startNext();
  void requestFinish(grpc::Status st);
};

// The first request wins and later ones are ignored, since a stream can be finished once. If a
// write is under way, the status is merely stored and OnWriteDone finishes the stream after the
// outbox has drained.
void EdgeSession::State::requestFinish(grpc::Status st) {
  grpc::ServerBidiReactor<Frame, Frame>* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (finishRequested || reactor == nullptr) return;
    finishRequested = true;
    finishStatus = st;
    if (!writing) r = reactor;
  }
  // Called without mu, which the callbacks need. The reactor is still there: it is deleted in
  // OnDone, which cannot run before this Finish.
  if (r != nullptr) r->Finish(st);
}

// True means that the frame was queued, not that the agent received it. Of three quick calls the
// first starts a write and the others wait in the outbox for OnWriteDone. Once a finish was
// requested or the stream is done, the result is false.
bool EdgeSession::send(Frame frame) {
  Frame* first = nullptr;
  grpc::ServerBidiReactor<Frame, Frame>* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->reactor == nullptr || state_->finishRequested) return false;
    state_->outbox.push_back(std::move(frame));
    if (!state_->writing) {
      // Set under the same lock that chose the frame, so a second sender cannot start an
      // overlapping write and requestFinish will hold back. This also keeps the reactor alive
      // until StartWrite below.
      state_->writing = true;
      first = &state_->outbox.front();
      r = state_->reactor;
    }
  }
  if (r != nullptr) r->StartWrite(first);
  return true;
}

namespace {

// Handles the callbacks of one stream. It is created with new in Connect and deletes itself in
// OnDone, while the State lives on for as long as a session refers to it.
class Reactor : public grpc::ServerBidiReactor<Frame, Frame> {
 public:
  Reactor(FakeEdge::Impl* edge, std::shared_ptr<EdgeSession::State> state) : edge_(edge), state_(std::move(state)) {
    // The state must point here before the first read starts, because the callbacks can lead to
    // send and requestFinish, which use this pointer.
    state_->reactor = this;
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override;

  // Removes the frame just written and starts the next one, or carries out a finish that had to
  // wait.
  void OnWriteDone(bool ok) override {
    Frame* next = nullptr;
    bool finish = false;
    grpc::Status st;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->outbox.pop_front();
      // After a failed write the remaining frames cannot be delivered either. Dropping them lets a
      // waiting finish go ahead.
      if (!ok) state_->outbox.clear();
      if (!state_->outbox.empty()) {
        next = &state_->outbox.front();
      } else {
        // Clearing writing and reading finishRequested happen under one lock. A finish requested
        // earlier is seen here, and one requested later finds writing false and acts itself, so
        // Finish is called once.
        state_->writing = false;
        finish = state_->finishRequested;
        st = state_->finishStatus;
      }
    }
    if (next != nullptr) StartWrite(next);
    if (finish) Finish(st);
  }

  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->reactor = nullptr;
      state_->ended = true;
      // Callers in awaitAnswer sleep on their own condition variables and would miss the
      // notification of the shared one. They are woken while mu is held, so that their Waiter
      // objects still exist.
      for (auto& [id, w] : state_->waiters) w->cv.notify_one();
    }
    state_->cv.notify_all();
    delete this;
  }

 private:
  FakeEdge::Impl* edge_;
  std::shared_ptr<EdgeSession::State> state_;
  // Reused by successive reads. OnReadDone copies the frame out before it asks for the next one.
  Frame in_;
  bool registered_ = false;
};

}  // namespace

struct FakeEdge::Impl : AgentTunnel::CallbackService {
  grpc::ServerBidiReactor<Frame, Frame>* Connect(grpc::CallbackServerContext*) override {
    return new Reactor(this, std::make_shared<EdgeSession::State>());
  }

  // The first frame of a stream: recorded, then answered as scripted.
  void onRegistration(const std::shared_ptr<EdgeSession::State>& state) {
    // Copied under the lock, so a later setRegistration changes the answer for coming streams and
    // not for this one.
    Registration mode;
    {
      std::lock_guard<std::mutex> lock(mu);
      mode = registration;
    }
    EdgeSession session(state);
    Frame answer;
    switch (mode) {
      case Registration::kAccept:
        answer.set_kind(v1::FRAME_KIND_REGISTERED);
        session.send(answer);
        break;
      // The agent gets an error frame and the stream stays open, unlike the next case, which ends
      // it with a status and sends no frame.
      case Registration::kRefuseFrame:
        answer.set_kind(v1::FRAME_KIND_ERROR);
        answer.set_payload(R"({"error":"agent is not enrolled"})");
        session.send(answer);
        break;
      case Registration::kRefuseStatus:
        state->requestFinish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "agent is not enrolled"));
        break;
      // The agent hears nothing, but the session is still published and counted below.
      case Registration::kSilent:
        break;
    }
    // Published once answered, so that what the test does next comes after the answer.
    {
      std::lock_guard<std::mutex> lock(mu);
      sessions.push_back(std::make_shared<EdgeSession>(state));
      ++registered;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  Registration registration = Registration::kAccept;  // guarded by mu
  std::deque<std::shared_ptr<EdgeSession>> sessions;  // guarded by mu
  size_t registered = 0;                              // guarded by mu
  std::unique_ptr<grpc::Server> server;
};

void Reactor::OnReadDone(bool ok) {
  if (!ok) {
    // The agent went away or the stream was cancelled: every stream must still be finished.
    state_->requestFinish(grpc::Status::OK);
    // No further read is started after a failed one, as the stream has nothing more to deliver.
    return;
  }
  if (!registered_) {
    registered_ = true;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->registration = in_;
    }
    edge_->onRegistration(state_);
  } else {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (auto w = state_->waiters.find(in_.request_id()); w != state_->waiters.end()) {
      w->second->frame = in_;
      // Notified with mu held: the Waiter is on the other thread's stack and could be gone once
      // the lock is released. Until that thread wakes, a second frame with the same id would
      // replace the first.
      w->second->cv.notify_one();
    } else {
      state_->inbox.push_back(in_);
      lock.unlock();
      state_->cv.notify_all();
    }
  }
  StartRead(&in_);
}

// Needs no lock. The frame is stored before the session is published to the test and does not
// change afterwards.
const Frame& EdgeSession::registration() const { return state_->registration; }

// Frames that arrived before the stream ended are still handed out. The result is empty if the
// inbox is empty at the timeout or at the end of the stream.
std::optional<Frame> EdgeSession::receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return !state_->inbox.empty() || state_->ended; });
  if (state_->inbox.empty()) return std::nullopt;
  Frame f = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return f;
}

// The inbox is searched first, because the answer may have arrived before this call. The search
// and the entry in waiters happen under one lock, so no frame can slip in between. Use one caller
// per request id: a second would replace the first one's entry.
std::optional<Frame> EdgeSession::awaitAnswer(const std::string& requestID, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  for (auto it = state_->inbox.begin(); it != state_->inbox.end(); ++it) {
    if (it->request_id() == requestID) {
      Frame f = std::move(*it);
      state_->inbox.erase(it);
      return f;
    }
  }
  State::Waiter waiter;
  state_->waiters[requestID] = &waiter;
  // A fixed deadline, so that spurious wake-ups do not lengthen the total wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waiter.frame && !state_->ended)
    if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  state_->waiters.erase(requestID);
  return std::move(waiter.frame);
}

void EdgeSession::finish() { state_->requestFinish(grpc::Status::OK); }

// Ends the stream with UNAVAILABLE, so the agent sees a failure where finish() would show it an
// orderly end. Frames already queued are still written first.
void EdgeSession::drop() {
  state_->requestFinish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "edge dropped the stream"));
}

bool EdgeSession::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

FakeEdge::FakeEdge(const EdgePki& pki, Registration registration) : impl_(std::make_unique<Impl>()) {
  impl_->registration = registration;
  // The TLS handshake requires a client certificate issued under CaPEM. The stranger's certificate
  // fails there, before a stream reaches Connect.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = pki.CaPEM;
  tls.pem_key_cert_pairs.push_back({pki.ServerKeyPEM, pki.ServerCertPEM});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which BuildAndStart stores in port_. A value still
  // 0 afterwards means that listening failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  builder.SetMaxReceiveMessageSize(static_cast<int>(tunnel::kMaxMessageBytes));
  builder.SetMaxSendMessageSize(static_cast<int>(tunnel::kMaxMessageBytes));
  // Allows keepalive pings on a connection without calls, as little as 1000 ms apart. With gRPC's
  // stricter defaults, frequent pings from an agent could get its connection closed.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || port_ == 0) error_ = "the fake edge could not listen on loopback";
}

FakeEdge::~FakeEdge() {
  if (impl_->server) {
    // Streams still open after two seconds are cancelled. Their reads then fail, OnReadDone
    // finishes them, and Wait can return while impl_ still exists.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
}

void FakeEdge::setRegistration(Registration r) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->registration = r;
}

// Hands out a session once, in the order of registration, including those that were refused or
// left unanswered. Null means that none came in time.
std::shared_ptr<EdgeSession> FakeEdge::nextSession(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->sessions.empty(); })) return nullptr;
  auto s = impl_->sessions.front();
  impl_->sessions.pop_front();
  return s;
}

// Counts registrations since construction, so taking a session with nextSession does not lower it.
size_t FakeEdge::registrations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->registered;
}

}  // namespace velmo::testing
