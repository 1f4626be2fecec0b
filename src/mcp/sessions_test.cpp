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
  SessionTable t(100, 50ms, SIZE_MAX, clock.fn());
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

// One identity opening sessions without end pushes out only its own, idle longest first; the
// sessions of others and those opened without authentication stay.
TEST(SessionTable, OneIdentityCannotPushOutOthers) {
  SessionTable t(10, 1h, 3);
  std::string bob = t.Open(opened("bob")), anon = t.Open(opened());
  std::vector<std::string> mallory;
  for (int i = 0; i < 3; ++i) mallory.push_back(t.Open(opened("mallory")));
  ASSERT_TRUE(t.Touch(mallory[0], "mallory"));  // mallory[1] is now her session idle longest
  for (int i = 0; i < 10001; ++i) mallory.push_back(t.Open(opened("mallory")));
  EXPECT_TRUE(t.Touch(bob, "bob"));
  EXPECT_TRUE(t.Touch(anon, ""));
  EXPECT_EQ(t.Size(), 5u);  // bob, anon and mallory's three newest
  EXPECT_FALSE(t.Touch(mallory[1], "mallory"));
  EXPECT_FALSE(t.Touch(mallory[0], "mallory"));
  for (size_t i = mallory.size() - 3; i < mallory.size(); ++i) EXPECT_TRUE(t.Touch(mallory[i], "mallory"));

  // Sessions that go by removal or by the global cap leave the identity's count right.
  SessionTable small(2, 1h, 2);
  std::string a = small.Open(opened("alice"));
  ASSERT_TRUE(small.Remove(a, "alice"));
  std::string b = small.Open(opened("alice")), c = small.Open(opened("alice"));
  std::string d = small.Open(opened("carol"));  // the global cap lets alice's b go
  EXPECT_FALSE(small.Touch(b, "alice"));
  EXPECT_TRUE(small.Touch(c, "alice"));
  EXPECT_TRUE(small.Touch(d, "carol"));
  std::string e = small.Open(opened("alice"));  // the global cap again: c, touched before d, goes
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_FALSE(small.Touch(c, "alice"));
  EXPECT_TRUE(small.Touch(e, "alice"));
}

}  // namespace
}  // namespace velmo::mcp
