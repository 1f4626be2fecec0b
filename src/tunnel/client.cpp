// Sessions and reconnection: dial, register, then read frames while one sender writes.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/url.h"
#include "http/worker_pool.h"
#include "tunnel/frames.h"
#include "tunnel/tls.h"
#include "tunnel/tunnel.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

namespace velmo::tunnel {
namespace {

using Stream = grpc::ClientReaderWriter<v1::TunnelFrame, v1::TunnelFrame>;

constexpr int kKeepaliveTimeMs = 30000;
constexpr int kKeepaliveTimeoutMs = 10000;

// The table is indexed by the numeric status code, so its order must follow gRPC's numbering from
// 0 to 16: 14 gives Unavailable, and 17, past the end, gives Code(17).
std::string codeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Code(" + std::to_string(i) + ")";
}

std::string statusText(const grpc::Status& st) {
  return fmt::format("rpc error: code = {} desc = {}", codeName(st.error_code()), st.error_message());
}

grpc::ChannelArguments channelArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageBytes));
  args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageBytes));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // An idle tunnel has no data to send. These two settings keep the pings going then, without a
  // cap on their number, so a dead connection is noticed between requests too.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

// What a session's request tasks share with it; outlives the session while they run.
struct SessionState {
  explicit SessionState(int slots) : queue(static_cast<size_t>(slots)), freeSlots(slots) {}
  SendQueue queue;
  std::atomic<int> freeSlots;

  // A failed exchange reloads n, so the loop looks at the current count again and never takes it
  // below zero. n keeps the count from before the decrement: with one slot left the taker sees 1
  // and gets true, the next sees 0 and gets false.
  bool takeSlot() {
    int n = freeSlots.load();
    while (n > 0 && !freeSlots.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }
};

// Sends the registration and waits, at most timeout, for the edge to accept it.
Status registerWith(Stream& stream, grpc::ClientContext& call, const v1::TunnelFrame& registration, Duration timeout) {
  stream.Write(registration);  // a failure shows in the read below
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false, timedOut = false;
  // Read blocks without a limit of its own, and a deadline on call would also end the session
  // later. This thread cancels the call instead, which makes Read return false.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return answered; })) {
      timedOut = true;
      call.TryCancel();
    }
  });
  v1::TunnelFrame first;
  bool got = stream.Read(&first);
  {
    std::lock_guard<std::mutex> lock(mu);
    answered = true;
  }
  cv.notify_all();
  // Once joined, the thread no longer touches timedOut, mu or cv, so timedOut can be read without
  // the lock.
  watchdog.join();
  if (!got) {
    grpc::Status st = stream.Finish();
    // After a timeout the status only reflects the watchdog's own cancel, so the timeout is
    // reported in its place.
    if (timedOut) return Fail("edge rejected tunnel registration: no answer within {}", formatDuration(timeout));
    return Fail("edge rejected tunnel registration: {}", statusText(st));
  }
  if (first.kind() != v1::FRAME_KIND_REGISTERED) {
    call.TryCancel();
    (void)stream.Finish();
    return Fail("edge rejected tunnel registration: answered with {} instead of FRAME_KIND_REGISTERED",
                v1::FrameKind_Name(first.kind()));
  }
  return {};
}

}  // namespace

Status TunnelClient::connect(const Context& ctx, const http::Handler& handler) {
  size_t room = static_cast<size_t>(s_.MaxConcurrent);
  // Larger than the number of slots, because a task frees its slot before it queues its answer and
  // so can overlap with the next one.
  http::WorkerPool workers(2 * room, 2 * room);
  return runSession(ctx, handler, workers);
}

Status TunnelClient::runSession(const Context& ctx, const http::Handler& handler, http::WorkerPool& workers) {
  auto tls = tlsConfig();
  if (!tls) return Fail(tls.error());
  auto pipe = TlsPipe::Dial(ctx, *tls, s_.DialTimeout);
  if (!pipe) return Fail(pipe.error());
  // The channel is insecure only in gRPC's terms: TlsPipe has already set up TLS, and gRPC talks
  // to its plain end. pipe is declared before channel and so is destroyed after it.
  auto channel = grpc::CreateCustomInsecureChannelFromFd(tls->Edge.Target, (*pipe)->ReleasePlainFd(), channelArgs());
  auto stub = v1::AgentTunnel::NewStub(channel);
  grpc::ClientContext call;
  // Cancelling makes a blocked Read return, so the end of ctx is noticed while waiting for the
  // edge.
  CancelGuard stopOnEnd(ctx, [&call] { call.TryCancel(); });
  std::unique_ptr<Stream> stream = stub->Connect(&call);
  std::string sessionID = newUUID();
  if (auto st = registerWith(*stream, call, registerFrame(s_.AgentID, sessionID), s_.RegistrationTimeout); !st)
    return ctx.Done() ? Status{} : st;
  log::Info("agent tunnel connected",
            {{"edge", RedactURL(s_.EdgeURL)}, {"session_id", sessionID}, {"tls", (*pipe)->Protocol()}});

  auto state = std::make_shared<SessionState>(s_.MaxConcurrent);
  std::atomic<bool> writeFailed{false};
  CancelGuard closeOnEnd(ctx, [state] { state->queue.Close(); });
  // The only writer of the stream.
  std::thread sender([&] {
    while (auto frame = state->queue.Take()) {
      if (!stream->Write(*frame)) {
        // Set before the cancel, so that when Read gives up the session is reported as a write
        // failure.
        writeFailed = true;
        call.TryCancel();
        return;
      }
    }
  });

  v1::TunnelFrame in;
  while (!writeFailed && stream->Read(&in)) {
    if (in.kind() == v1::FRAME_KIND_MCP_REQUEST) {
      // Shared because the task may outlive this loop turn, and the refusal below still needs the
      // request when no task was started.
      auto request = std::make_shared<v1::TunnelFrame>(std::move(in));
      bool started = false;
      if (state->takeSlot()) {
        started = workers.TrySubmit([this, state, request, &handler] {
          v1::TunnelFrame answer = handle(handler, *request);
          // Free before the answer leaves: an edge that sends the next request as soon as it
          // has the answer must find the slot free.
          state->freeSlots++;
          state->queue.Put(std::move(answer), SendQueue::Lane::kResponse);
        });
        // The pool refused the task, so nothing else will give the slot back.
        if (!started) state->freeSlots++;
      }
      if (!started)
        state->queue.Put(errorFrame(s_.AgentID, *request, 429, kConcurrencyLimit, false), SendQueue::Lane::kControl);
    } else if (in.kind() == v1::FRAME_KIND_PING) {
      state->queue.Put(pongFrame(s_.AgentID), SendQueue::Lane::kControl);
    }
    in.Clear();
  }
  // Frames still queued go with the session; requests still running finish on their own.
  state->queue.Close();
  sender.join();
  grpc::Status st = stream->Finish();
  // Checked first, since a session ended through ctx finishes with a cancelled status that is no
  // failure.
  if (ctx.Done()) return {};
  if (writeFailed) return Fail("writing to the edge: {}", statusText(st));
  if (!st.ok()) return Fail("receiving from the edge: {}", statusText(st));
  return {};
}

void TunnelClient::Serve(const Context& ctx, const http::Handler& handler) {
  size_t room = static_cast<size_t>(s_.MaxConcurrent);
  // Kept outside the loop, so requests left over from a lost session can finish while the next one
  // is set up.
  http::WorkerPool workers(2 * room, 2 * room);
  Duration wait = std::chrono::seconds(1);
  while (true) {
    Status st = runSession(ctx, handler, workers);
    if (ctx.Done()) return;
    if (!st) {
      log::Warn("agent tunnel disconnected; retrying",
                {{"edge", RedactURL(s_.EdgeURL)}, {"error", st.error()}, {"backoff", wait}});
    } else {
      wait = std::chrono::seconds(1);
    }
    // The wait is used before it is raised, so the first retry comes after one second. SleepFor
    // returns false when ctx ends, which stops the loop.
    if (!SleepFor(ctx, wait)) return;
    wait = nextBackoff(wait);
  }
}

}  // namespace velmo::tunnel
