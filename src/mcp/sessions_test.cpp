#include "mcp/sessions.h"

#include <gtest/gtest.h>

#include <set>

namespace velmo::mcp {
namespace {

using namespace std::chrono_literals;

SessionTable::Session opened(std::string identity = "") { return {"2025-06-18", std::nullopt, std::move(identity)}; }

TEST(SessionTable, AtTheCapTheSessionIdleLongestGoes) {
  SessionTable t(3, 1h);
  std::string a = t.Open(opened()), b = t.Open(opened()), c = t.Open(opened());
  EXPECT_EQ(std::set<std::string>({a, b, c}).size(), 3u);
  ASSERT_TRUE(t.Touch(a, ""));  // a is now the most recently used; b is the oldest
  std::string d = t.Open(opened());
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_FALSE(t.Touch(b, ""));
  for (const auto& id : {a, c, d}) EXPECT_TRUE(t.Touch(id, "")) << id;
}

// A clock that moves only when told to.
struct ManualClock {
  SessionTable::Clock::time_point now{};
  SessionTable::Now fn() {
    return [this] { return now; };
  }
};

TEST(SessionTable, IdleSessionsExpire) {
  ManualClock clock;
  SessionTable t(100, 50ms, clock.fn());
  std::string old = t.Open(opened());
  t.Open(opened());  // never used again
  std::string kept = t.Open(opened());
  for (int i = 0; i < 3; ++i) {
    clock.now += 20ms;
    ASSERT_TRUE(t.Touch(kept, "")) << "used every 20 ms, yet gone after " << (i + 1) * 20 << " ms";
  }
  EXPECT_FALSE(t.Touch(old, ""));  // past the limit even before anything cleans up
  t.Open(opened());                // opening lets the other expired one go
  EXPECT_EQ(t.Size(), 2u);
}

TEST(SessionTable, ASessionBelongsToWhoOpenedIt) {
  SessionTable t(10, 1h);
  std::string id = t.Open({"2025-11-25", ClientInfo{"c", "1"}, "alice"});
  EXPECT_FALSE(t.Touch(id, "bob"));
  EXPECT_FALSE(t.Touch(id, ""));
  EXPECT_FALSE(t.Remove(id, "bob"));
  auto s = t.Touch(id, "alice");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProtocolVersion, "2025-11-25");
  EXPECT_EQ(s->Client->Name, "c");
  EXPECT_TRUE(t.Remove(id, "alice"));
  EXPECT_FALSE(t.Touch(id, "alice"));
  EXPECT_FALSE(t.Remove("unknown", ""));
}

}  // namespace
}  // namespace velmo::mcp
