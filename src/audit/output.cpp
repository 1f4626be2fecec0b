// The line outputs of the audit logger: a file descriptor, and the bounded queue that keeps a
// slow or blocked destination away from the tool calls.
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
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
        neverBlocks_(writesNeverWait(fd)),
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

  void WriteLines(const std::deque<std::string>& lines, std::atomic<size_t>& left) override {
    size_t next = 0;    // first line not wholly written
    size_t offset = 0;  // bytes of it already written
    while (next < lines.size()) {
      // A blocked pipe holds a write until all of it is taken, so a write carries a bounded
      // amount: the lines of one stuck write are the ones counted as not written.
      std::array<iovec, 64> iov{};
      size_t n = 0, chunk = 0;
      for (size_t i = next; i < lines.size() && n < iov.size() && (n == 0 || chunk < kChunkBytes); ++i, ++n) {
        size_t skip = i == next ? offset : 0;
        iov[n] = {const_cast<char*>(lines[i].data() + skip), lines[i].size() - skip};
        chunk += iov[n].iov_len;
      }
      ssize_t w = ::writev(fd_, iov.data(), static_cast<int>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failures_.Failed(w < 0 ? std::strerror(errno) : "nothing written");
        return;
      }
      auto done = static_cast<size_t>(w);
      while (done > 0) {
        size_t rest = lines[next].size() - offset;
        if (done < rest) {
          offset += done;
          break;
        }
        done -= rest;
        offset = 0;
        ++next;
        --left;
      }
    }
    failures_.Succeeded();
  }

  bool NeverBlocks() const override { return neverBlocks_; }

 private:
  // A regular file or /dev/null takes a write at once; a pipe, socket or terminal may make the
  // writer wait for its reader.
  static bool writesNeverWait(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
  }

  static constexpr size_t kChunkBytes = 8 * 1024;
  int fd_;
  bool neverBlocks_;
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
      // Everything queued goes out together: under load the lines of many calls share a write.
      std::deque<std::string> batch;
      batch.swap(lines);
      bytes = 0;
      writing = true;
      batchLeft = batch.size();
      lock.unlock();
      inner->WriteLines(batch, batchLeft);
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
  bool queued = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) {
      refused = "the output is closed";
    } else if (s.lines.empty() && !s.writing && s.inner->NeverBlocks()) {
      // Nothing waits before this line and the destination cannot hold us up: written here,
      // without waking the writer.
      s.inner->Write(line);
    } else if (!s.lines.empty() && (s.lines.size() >= s.limits.Lines || s.bytes + line.size() > s.limits.Bytes)) {
      refused = "the destination is not keeping up";
    } else {
      s.lines.emplace_back(line);
      s.bytes += line.size();
      queued = true;
    }
  }
  if (refused != nullptr) {
    s.drops.Failed(refused);
    return;
  }
  if (queued) s.wake.notify_one();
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
