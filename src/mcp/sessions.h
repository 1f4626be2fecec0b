// The MCP sessions of one endpoint: who opened each, with which protocol revision and client,
// and when it was last used. Bounded in number and in idle time: opening a session first lets go
// of the sessions idle past the limit (work in proportion to how many expire) and, at the cap,
// of the one idle longest. One identity holds at most maxPerIdentity sessions: beyond that its
// own session idle longest goes, so one caller cannot push out everyone else's sessions
// (sessions opened without authentication have no such cap). A table can outlive the handler that created it, so
// sessions survive a reload of the connectors.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  SessionTable(size_t maxSessions, Clock::duration idleLimit, size_t maxPerIdentity = SIZE_MAX, Now now = Clock::now);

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
    std::list<std::string>::iterator ofIdentity;  // in byIdentity_[session.Identity]
  };
  void expire(Clock::time_point now) REQUIRES(mu_);
  void erase(std::list<Entry>::iterator entry) REQUIRES(mu_);

  const size_t max_;
  const size_t maxPerIdentity_;
  const Clock::duration idleLimit_;
  const Now now_;
  mutable Mutex mu_;
  std::list<Entry> byUse_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byID_ GUARDED_BY(mu_);
  // Each signed-in identity's session ids, most recently used first.
  std::unordered_map<std::string, std::list<std::string>> byIdentity_ GUARDED_BY(mu_);
};

}  // namespace velmo::mcp
