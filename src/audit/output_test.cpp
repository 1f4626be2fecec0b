// The bounded queue in front of standard output, against a real pipe that nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "audit/audit.h"
#include "audit/log_capture.h"
#include "base/log.h"

namespace velmo::audit {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 65536);
  }
  ~Pipe() {
    if (fds[0] >= 0) close(fds[0]);
    // The write end may still be in use by a writer thread left behind; it goes with the
    // process.
  }
  // Reads everything until the write end is closed.
  std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

std::string numbered(int i, size_t width) {
  std::string s = "line-" + std::to_string(i) + " ";
  s.resize(width - 1, 'x');
  return s + "\n";
}

// Thousands of lines into a pipe nobody reads: no Write waits, the lines beyond the queue are
// counted as dropped and reported once for the burst; once the pipe is read again every line
// that was not dropped arrives whole and in order, and the end of the burst logs its count.
TEST(QueuedOutput, BlockedDestinationNeverHoldsUpWriters) {
  signal(SIGPIPE, SIG_IGN);
  LogCapture logs;
  Pipe p;
  auto q = std::make_shared<QueuedOutput>(FileDescriptorOutput(p.fds[1], "test pipe"), "test pipe",
                                          QueuedOutput::Limits{100, 1 << 20});
  constexpr int kLines = 5000;
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) q->Write(numbered(i, 100));
  });
  ASSERT_EQ(writes.wait_for(30s), std::future_status::ready) << "Write waited for the blocked pipe";
  // 64 KiB in the pipe, at most one batch with the writer, 100 lines queued.
  EXPECT_GT(q->Dropped(), uint64_t{kLines - 2000});
  // Once per burst, not once per line (the writer may have emptied the queue a few times before
  // the pipe filled up, each time ending a burst).
  auto started = logs.matching("audit output queue is full, dropping lines");
  EXPECT_GE(started.size(), 1u);
  EXPECT_LT(started.size(), 20u);

  std::string got;
  std::thread reader([&] { got = p.drain(); });
  // The queue takes lines again once the pipe is read; the first accepted line ends the burst.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  uint64_t dropped = q->Dropped();
  size_t extra = 0;
  while (true) {
    q->Write(numbered(kLines + static_cast<int>(extra++), 100));
    if (q->Dropped() == dropped) break;
    dropped = q->Dropped();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(q->Close(10s));
  close(p.fds[1]);
  reader.join();

  // Each burst logged its count when it ended; together they are every dropped line.
  auto ended = logs.matching("audit lines dropped");
  EXPECT_EQ(ended.size(), logs.matching("audit output queue is full, dropping lines").size());
  uint64_t reported = 0;
  for (const auto& l : ended) reported += std::stoull(l.substr(l.find("dropped=") + 8));
  EXPECT_EQ(reported, q->Dropped());
  // Whole lines, in order, none twice: every line is either in the pipe or counted as dropped.
  size_t lines = 0;
  int last = -1;
  for (size_t pos = 0; pos < got.size(); pos += 100) {
    std::string line = got.substr(pos, 100);
    ASSERT_EQ(line.size(), 100u);
    ASSERT_EQ(line.back(), '\n');
    int n = std::stoi(line.substr(5));
    ASSERT_GT(n, last) << line;
    last = n;
    ++lines;
  }
  EXPECT_EQ(lines + q->Dropped(), size_t{kLines} + extra);
}

// Shutdown with a destination that never takes its lines: Close gives up at its limit, counts
// what was not written and leaves the stuck writer behind.
TEST(QueuedOutput, CloseDoesNotWaitForAStuckDestination) {
  signal(SIGPIPE, SIG_IGN);
  LogCapture logs;
  Pipe p;
  QueuedOutput q(FileDescriptorOutput(p.fds[1], "test pipe"), "test pipe", QueuedOutput::Limits{});
  for (int i = 0; i < 10; ++i) q.Write(numbered(i, 10000));  // 100 KB for a 64 KiB pipe
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Close(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // About six lines fit the pipe; the next is stuck half written and counts as not written.
  uint64_t dropped = q.Dropped();
  EXPECT_GE(dropped, 3u);
  EXPECT_LE(dropped, 5u);
  auto ended = logs.matching("audit lines dropped");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("dropped=" + std::to_string(dropped)), std::string::npos) << ended[0];
  q.Write("after close\n");
  EXPECT_EQ(q.Dropped(), dropped + 1);
}

// A destination that keeps up loses nothing, whatever the number of writers.
TEST(QueuedOutput, KeepsEveryLineWhenTheDestinationKeepsUp) {
  Pipe p;
  std::string got;
  std::thread reader([&] { got = p.drain(); });
  {
    QueuedOutput q(FileDescriptorOutput(p.fds[1], "test pipe"), "test pipe", QueuedOutput::Limits{});
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) q.Write(numbered(i, 50));
      });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(q.Close(30s));
    EXPECT_EQ(q.Dropped(), 0u);
  }
  close(p.fds[1]);
  reader.join();
  EXPECT_EQ(got.size(), size_t{4 * 500 * 50});
}

}  // namespace
}  // namespace velmo::audit
