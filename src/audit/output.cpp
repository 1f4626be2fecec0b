// The line outputs of the audit logger: a file descriptor, and the bounded queue that keeps a
// slow or blocked destination away from the tool calls.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "audit/audit.h"

namespace velmo::audit {
namespace {

class FdWriter : public Output {
 public:
  FdWriter(int fd, std::string name)
      : fd_(fd),
        failures_({log::Level::kError, "audit line write failed", "audit line writes working again after failures",
                   "output", std::move(name)}) {}

  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failures_.Failed(n < 0 ? std::strerror(errno) : "nothing written");
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    failures_.Succeeded();
  }

 private:
  int fd_;
  FailureBurst failures_;
};

}  // namespace

std::shared_ptr<Output> FileDescriptorOutput(int fd, std::string name) {
  return std::make_shared<FdWriter>(fd, std::move(name));
}

struct QueuedOutput::State {
  State(std::shared_ptr<Output> out, std::string name, Limits l)
      : inner(std::move(out)),
        limits(l),
        drops({log::Level::kWarn, "audit output queue is full, dropping lines", "audit lines dropped", "output",
               std::move(name), "dropped"}) {}

  void writerLoop() {
    std::unique_lock lock(mu);
    while (true) {
      wake.wait(lock, [&] { return !lines.empty() || closing; });
      if (lines.empty()) return;  // closing and nothing left
      std::deque<std::string> batch;
      batch.swap(lines);
      bytes = 0;
      writing = true;
      batchLeft = batch.size();
      lock.unlock();
      for (const auto& l : batch) {
        inner->Write(l);
        --batchLeft;
      }
      lock.lock();
      writing = false;
      idle.notify_all();
    }
  }

  std::shared_ptr<Output> inner;
  Limits limits;
  FailureBurst drops;
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<std::string> lines;     // guarded by mu
  size_t bytes = 0;                  // queued bytes; guarded by mu
  bool writing = false;              // the writer holds a batch; guarded by mu
  std::atomic<size_t> batchLeft{0};  // lines of the writer's batch not yet written
  bool closing = false;              // guarded by mu
  bool closed = false;               // Close has returned; guarded by mu
};

QueuedOutput::QueuedOutput(std::shared_ptr<Output> inner, std::string name, Limits limits)
    : state_(std::make_shared<State>(std::move(inner), std::move(name), limits)) {
  writer_ = std::thread([s = state_] { s->writerLoop(); });
}

QueuedOutput::~QueuedOutput() { Close(std::chrono::seconds(2)); }

void QueuedOutput::Write(std::string_view line) {
  auto& s = *state_;
  const char* refused = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) {
      refused = "the output is closed";
    } else if (!s.lines.empty() && (s.lines.size() >= s.limits.Lines || s.bytes + line.size() > s.limits.Bytes)) {
      refused = "the destination is not keeping up";
    } else {
      s.lines.emplace_back(line);
      s.bytes += line.size();
    }
  }
  if (refused != nullptr) {
    s.drops.Failed(refused);
    return;
  }
  s.wake.notify_one();
  s.drops.Succeeded();
}

bool QueuedOutput::Close(Duration limit) {
  auto& s = *state_;
  size_t left = 0;
  bool drained = false;
  {
    std::unique_lock lock(s.mu);
    if (s.closed) return true;
    s.closing = true;
    s.wake.notify_all();
    drained = s.idle.wait_for(lock, limit, [&] { return s.lines.empty() && !s.writing; });
    left = s.lines.size() + (drained ? 0 : s.batchLeft.load());
    s.lines.clear();
    s.bytes = 0;
    s.closed = true;
  }
  for (size_t i = 0; i < left; ++i) s.drops.Failed("the destination did not take them before shutdown");
  s.drops.Flush();
  if (drained) {
    writer_.join();
    return true;
  }
  writer_.detach();  // stuck in the destination; it ends with the process and owns its state
  return false;
}

uint64_t QueuedOutput::Dropped() const { return state_->drops.Total(); }

std::shared_ptr<QueuedOutput> StdoutOutput() {
  return std::make_shared<QueuedOutput>(FileDescriptorOutput(STDOUT_FILENO, "stdout"), "stdout",
                                        QueuedOutput::Limits{});
}

}  // namespace velmo::audit
