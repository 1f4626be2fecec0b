// The MCP sessions of one endpoint: who opened each, with which protocol revision and client,
// and when it was last used. Bounded in number and in idle time: opening a session first lets go
// of the sessions idle past the limit (work in proportion to how many expire) and, at the cap,
// of the one idle longest. A table can outlive the handler that created it, so sessions survive
// a reload of the connectors.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "mcp/types.h"

namespace velmo::mcp {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Session {
    std::string ProtocolVersion;
    std::optional<ClientInfo> Client;
    std::string Identity;  // who opened it (empty without authentication)
  };

  // What time it is; tests pass a clock of their own.
  using Now = std::function<Clock::time_point()>;

  SessionTable(size_t maxSessions, Clock::duration idleLimit, Now now = Clock::now);

  // A new session; returns its id.
  std::string Open(Session s) EXCLUDES(mu_);
  // The session, when it exists, has not expired and belongs to identity (to anybody else it does
  // not exist); marks it used.
  std::optional<Session> Touch(const std::string& id, const std::string& identity) EXCLUDES(mu_);
  // Ends the session when it belongs to identity; returns whether it did.
  bool Remove(const std::string& id, const std::string& identity) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string id;
    Session session;
    Clock::time_point lastUsed;
  };
  void expire(Clock::time_point now) REQUIRES(mu_);

  const size_t max_;
  const Clock::duration idleLimit_;
  const Now now_;
  mutable Mutex mu_;
  std::list<Entry> byUse_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byID_ GUARDED_BY(mu_);
};

}  // namespace velmo::mcp
