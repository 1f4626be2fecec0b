// Ends statements whose context expires or is cancelled, on the server.
//
// A caller arms a Watch for the time it uses a connection. When the context's deadline passes
// or the context is cancelled, the watchdog's thread asks the server to stop the connection's
// running statement (the kill function: KILL from a side connection). Should
// the statement still not have returned `grace` after that request, or should the request
// fail, the watchdog shuts the connection's socket down so the blocked client call returns.
// A connection whose watch fired is never reused: its session may hold a half-done statement.
//
// Thread-safety: Arm may be called from any thread; a Watch belongs to the thread that armed it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/timeutil.h"

namespace velmo::driver::mysql {

class Watchdog {
 public:
  // Stops the running statement of server connection threadId; true when the server took
  // the request. Runs on the watchdog's thread.
  using KillFn = std::function<bool(uint64_t threadId)>;

  static constexpr Duration kDefaultGrace = std::chrono::seconds(2);

  explicit Watchdog(KillFn kill, Duration grace = kDefaultGrace);
  // Stops the thread. No Watch may be armed any more.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct Shared;

  class Watch {
   public:
    Watch(std::shared_ptr<Shared> shared, uint64_t id, const Context& ctx);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Stops watching; true when the watch fired (deadline or cancellation), in which case the
    // connection must be closed. After it returns the watchdog no longer touches the socket.
    bool Disarm();

   private:
    std::shared_ptr<Shared> shared_;
    uint64_t id_;
    std::unique_ptr<CancelGuard> cancel_;
    bool disarmed_ = false;
    bool fired_ = false;
  };

  // Watches connection threadId with socket fd under ctx until the Watch is disarmed.
  std::unique_ptr<Watch> Arm(const Context& ctx, uint64_t threadId, int fd);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmo::driver::mysql
