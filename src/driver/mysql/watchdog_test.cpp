/*
 * Checks the watchdog with a recording kill function and local socket pairs, without a database.
 * Short times are used for what must happen and one hour for what must not, so the outcome shows
 * which path caused it. The kill function points back to its Killer, so each test declares the
 * Killer before the Watchdog and it outlives the thread.
 */
#include "driver/mysql/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmo::driver::mysql {
namespace {

using namespace std::chrono_literals;

// Records kill requests and lets the test wait for them.
class Killer {
 public:
  // The answer given to each kill request; false leads the watchdog to shut the socket at once.
  explicit Killer(bool accept) : accept_(accept) {}
  Watchdog::KillFn fn() {
    return [this](uint64_t id) {
      std::lock_guard<std::mutex> lock(mu_);
      killed_.push_back(id);
      cv_.notify_all();
      return accept_;
    };
  }
  uint64_t waitForKill() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate looks at the recorded list, so a kill that came before the wait is not missed.
    cv_.wait(lock, [&] { return !killed_.empty(); });
    return killed_.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return killed_.size();
  }

 private:
  bool accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> killed_;
};

// A connected socket pair standing in for a client connection: reading the "client" end
// blocks until the watchdog shuts it down.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Blocks like a client waiting for a server reply; 0 means the socket was shut down.
  ssize_t blockingRead() {
    char c;
    return ::recv(fds[0], &c, 1, 0);
  }
};

TEST(Watchdog, KillsTheWatchedConnectionOnlyAndForbidsReuse) {
  struct Case {
    std::string name;
    Context ctx;
    bool cancelAfterArm;
  };
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const Case cases[] = {
      {"deadline passes", Context::WithTimeout(Context::Background(), 20ms), false},
      {"cancelled while running", Context::WithCancel(Context::Background()), true},
      {"cancelled before the work began", cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Killer killer(true);
    Watchdog dog(killer.fn());
    // The second watch shares the thread and the map, but its context neither expires nor is
    // cancelled; fd -1 means no socket to shut.
    auto bystander = dog.Arm(Context::Background(), 6, -1);
    auto watch = dog.Arm(c.ctx, 7, -1);
    if (c.cancelAfterArm) c.ctx.Cancel();
    EXPECT_EQ(killer.waitForKill(), 7u);
    // Holds even if the kill function has not returned yet, as the phase leaves kArmed before the
    // call.
    EXPECT_TRUE(watch->Disarm());
    EXPECT_FALSE(bystander->Disarm());
    EXPECT_EQ(killer.count(), 1u);
  }
}

TEST(Watchdog, WorkThatEndsInTimeIsLeftAlone) {
  Killer killer(true);
  {
    Watchdog dog(killer.fn());
    auto ctx = Context::WithTimeout(Context::Background(), 1h);
    auto watch = dog.Arm(ctx, 1, -1);
    EXPECT_FALSE(watch->Disarm());
    // A cancellation after the work ended reaches nothing.
    ctx.Cancel();
  }
  // Read after the inner scope has joined the watchdog's thread, so a late kill would be counted.
  EXPECT_EQ(killer.count(), 0u);
}

TEST(Watchdog, ShutsTheSocketWhenTheKillFails) {
  Killer killer(false);
  // With a grace of one hour, only the refused kill can end the read soon.
  Watchdog dog(killer.fn(), 1h);
  SocketPair pair;
  auto ctx = Context::WithTimeout(Context::Background(), 10ms);
  auto watch = dog.Arm(ctx, 3, pair.fds[0]);
  EXPECT_EQ(pair.blockingRead(), 0);
  EXPECT_TRUE(watch->Disarm());
}

TEST(Watchdog, ShutsTheSocketWhenTheStatementIgnoresTheKill) {
  Killer killer(true);
  // The kill is accepted but does not end the read, so the shutdown comes 20 ms after arming at
  // the earliest: 10 ms timeout plus 10 ms grace.
  Watchdog dog(killer.fn(), 10ms);
  SocketPair pair;
  auto ctx = Context::WithTimeout(Context::Background(), 10ms);
  auto watch = dog.Arm(ctx, 4, pair.fds[0]);
  EXPECT_EQ(pair.blockingRead(), 0);
  EXPECT_EQ(killer.count(), 1u);
  EXPECT_TRUE(watch->Disarm());
}

}  // namespace
}  // namespace velmo::driver::mysql
