/*
 * Keeps sessions in one list ordered by last use, with an index by id and, for named identities, a
 * second recency list of their ids. Open makes room before it inserts: expired sessions go first,
 * then the identity's own surplus, then the global one. Touch moves a session to the front of both
 * lists, which is why eviction can take from the back. Removal goes through erase, which keeps the
 * three containers in step.
 */
#include "mcp/sessions.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace velmo::mcp {
namespace {

// 128 random bits as hex: not guessable, so a session id is as good as a capability.
std::string randomSessionID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// Both caps are raised to at least 1: with 0, the eviction loops in Open would go on to erase from
// an empty list.
SessionTable::SessionTable(size_t maxSessions, Clock::duration idleLimit, size_t maxPerIdentity, Now now)
    : max_(std::max<size_t>(maxSessions, 1)),
      maxPerIdentity_(std::max<size_t>(maxPerIdentity, 1)),
      idleLimit_(idleLimit),
      now_(std::move(now)) {}

// The list entry must go last, since its id and identity are needed to clear the two indexes.
void SessionTable::erase(std::list<Entry>::iterator entry) {
  if (!entry->session.Identity.empty()) {
    auto own = byIdentity_.find(entry->session.Identity);
    own->second.erase(entry->ofIdentity);
    if (own->second.empty()) byIdentity_.erase(own);
  }
  byID_.erase(entry->id);
  byUse_.erase(entry);
}

void SessionTable::expire(Clock::time_point now) {
  while (!byUse_.empty() && now - byUse_.back().lastUsed > idleLimit_) erase(std::prev(byUse_.end()));
}

std::string SessionTable::Open(Session s) {
  std::string id = randomSessionID();
  auto now = now_();
  MutexLock lock(mu_);
  expire(now);
  if (!s.Identity.empty()) {
    for (auto own = byIdentity_.find(s.Identity); own != byIdentity_.end() && own->second.size() >= maxPerIdentity_;
         own = byIdentity_.find(s.Identity))
      erase(byID_.at(own->second.back()));
  }
  while (byUse_.size() >= max_) erase(std::prev(byUse_.end()));
  // Copied before s is moved into the entry, as it is needed again for the index.
  std::string identity = s.Identity;
  byUse_.push_front(Entry{id, std::move(s), now, {}});
  byID_[id] = byUse_.begin();
  if (!identity.empty()) {
    auto& own = byIdentity_[identity];
    own.push_front(id);
    byUse_.front().ofIdentity = own.begin();
  }
  return id;
}

std::optional<SessionTable::Session> SessionTable::Touch(const std::string& id, const std::string& identity) {
  auto now = now_();
  MutexLock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  auto entry = it->second;
  if (now - entry->lastUsed > idleLimit_) {
    erase(entry);
    return std::nullopt;
  }
  // Checked before lastUsed changes, so a stranger's attempts cannot keep a session alive.
  if (entry->session.Identity != identity) return std::nullopt;
  entry->lastUsed = now;
  // splice relinks the node without copying it, so the iterators held in byID_ stay valid.
  byUse_.splice(byUse_.begin(), byUse_, entry);
  if (!identity.empty()) {
    auto& own = byIdentity_[identity];
    own.splice(own.begin(), own, entry->ofIdentity);
  }
  return entry->session;
}

bool SessionTable::Remove(const std::string& id, const std::string& identity) {
  MutexLock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || it->second->session.Identity != identity) return false;
  erase(it->second);
  return true;
}

size_t SessionTable::Size() const {
  MutexLock lock(mu_);
  return byUse_.size();
}

}  // namespace velmo::mcp
