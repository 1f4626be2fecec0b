/*
 * Runs the outbox on a real SQLite file in a temporary directory. The fixture opens outbox_ before
 * each test, and some tests open the same file again: to see that events were kept, to plant rows
 * that Insert would not write, or to hold the write lock. FromAudit is tested without the fixture,
 * on the JSON text of the event it returns.
 */
#include "cloudtelemetry/outbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/tempdir.h"

namespace velmo::cloudtelemetry {
namespace {

using cloudapi::OperationalEvent;

// Has the fields Insert requires and leaves others, such as Tool, empty. Two calls with the same
// id give equal events, so a stored event can be compared with a fresh one.
OperationalEvent event(std::string id) {
  return {.EventID = std::move(id),
          .TenantID = "t",
          .WorkspaceID = "w",
          .AgentID = "a",
          .Verdict = "allowed",
          .OccurredAt = *parseRFC3339("2026-03-04T05:06:07Z")};
}

class OutboxTest : public ::testing::Test {
 protected:
  // Opened here and not in a constructor because ASSERT_TRUE returns from the function it is in; a
  // failure in SetUp also keeps the test body from running with a null outbox_.
  void SetUp() override {
    auto ob = Outbox::OpenOutbox(path_);
    ASSERT_TRUE(ob) << ob.error().message();
    outbox_ = std::move(*ob);
  }
  std::vector<std::string> ids(const Batch& b) {
    std::vector<std::string> out;
    for (const auto& e : b.Events) out.push_back(e.EventID);
    return out;
  }
  // Must be declared before path_, which is built from it, and before outbox_: members are
  // destroyed in reverse order, so the database is closed before the directory object goes.
  testing::TempDir dir_;
  std::string path_ = dir_.path() + "/agent.json.telemetry.db";
  std::unique_ptr<Outbox> outbox_;
  Context ctx_ = Context::Background();
};

TEST_F(OutboxTest, OldestFirstConfirmRemovesAndDuplicatesKeepTheFirst) {
  ASSERT_TRUE(outbox_->Insert(ctx_, event("e1")));
  auto dup = event("e1");
  // The differing Tool tells the two events with id e1 apart when they are read back.
  dup.Tool = "other";
  ASSERT_TRUE(outbox_->Insert(ctx_, dup));
  ASSERT_TRUE(outbox_->Insert(ctx_, event("e2")));
  ASSERT_TRUE(outbox_->Insert(ctx_, event("e3")));
  // Three rows are stored, so a limit of 2 must leave e3 for the next call.
  auto first = outbox_->Next(ctx_, 2);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(first->Events[0].Tool, "");
  EXPECT_EQ(first->Events[0], event("e1"));
  ASSERT_TRUE(outbox_->Confirm(ctx_, first->IDs));
  auto rest = outbox_->Next(ctx_, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids(*rest), (std::vector<std::string>{"e3"}));
  // Confirming nothing is a success, not an error.
  ASSERT_TRUE(outbox_->Confirm(ctx_, {}));
}

TEST_F(OutboxTest, EventsWithoutRequiredFieldsAreRefused) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(OperationalEvent&);
  };
  const Case cases[] = {
      {"event id", [](OperationalEvent& e) { e.EventID.clear(); }},
      {"tenant", [](OperationalEvent& e) { e.TenantID.clear(); }},
      {"agent", [](OperationalEvent& e) { e.AgentID.clear(); }},
      {"occurred_at", [](OperationalEvent& e) { e.OccurredAt = Time{}; }},
  };
  for (const auto& c : cases) {
    // A fresh valid event for each case, so the refusal can only come from the one field that was
    // spoiled.
    auto e = event("x");
    c.spoil(e);
    auto st = outbox_->Insert(ctx_, e);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "cloud telemetry event id, tenant, agent and occurred_at are required") << c.name;
  }
  // Shows that the refused events left no row behind.
  auto none = outbox_->Next(ctx_, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Events.empty());
}

TEST_F(OutboxTest, EventsSurviveReopening) {
  ASSERT_TRUE(outbox_->Insert(ctx_, event("kept")));
  // Closed before the file is opened again, so the event must come from the file and not from the
  // first connection. The fixture's destructor later closes the same outbox once more, without
  // effect.
  ASSERT_TRUE(outbox_->Close());
  auto again = Outbox::OpenOutbox(path_);
  ASSERT_TRUE(again);
  auto b = (*again)->Next(ctx_, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"kept"}));
}

TEST_F(OutboxTest, AnUnreadableRowIsSetAsideInsteadOfBlockingTheRest) {
  ASSERT_TRUE(outbox_->Insert(ctx_, event("e1")));
  {
    // A second connection writes past Insert, which encodes its own payloads. The row bad is not
    // JSON at all; odd is valid JSON with a string where row_count needs a number. These are the
    // two ways decoding can fail.
    auto raw = sqlitedb::Database::Open(path_, 1000);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->Run("INSERT INTO cloud_events (event_id, payload) VALUES ('bad', '{not json')", {}, ctx_));
    ASSERT_TRUE(
        (*raw)->Run("INSERT INTO cloud_events (event_id, payload) VALUES ('odd', '{\"row_count\":\"x\"}')", {}, ctx_));
  }
  // Stored after the broken rows, so getting e2 back shows that they do not hold up what follows
  // them.
  ASSERT_TRUE(outbox_->Insert(ctx_, event("e2")));
  auto b = outbox_->Next(ctx_, 10);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(*outbox_->Unreadable(ctx_), 2);
  ASSERT_TRUE(outbox_->Confirm(ctx_, b->IDs));
  auto empty = outbox_->Next(ctx_, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Events.empty());
}

TEST_F(OutboxTest, InsertWaitsForADatabaseLockedByAnotherWriter) {
  auto other = sqlitedb::Database::Open(path_, 1000);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write,
  // and Insert would meet no lock.
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    // 600 ms is far below the 30000 ms of kBusyWaitMs, so Insert has to wait and then succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    (void)(*other)->Exec("COMMIT");
  });
  auto st = outbox_->Insert(ctx_, event("waited"));
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable ends the program.
  release.join();
  ASSERT_TRUE(st) << st.error().message();
  auto b = outbox_->Next(ctx_, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(*b), (std::vector<std::string>{"waited"}));
}

// 8-4-4-4-12 lowercase hexadecimal digits, version 4, variant 10.
bool canonicalUUID(const std::string& s) {
  // The length is checked first, so positions 14 (version) and 19 (variant) exist when they are
  // read.
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing dash and for a dash in the wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(FromAudit, CopiesOnlyTheSanitisedFields) {
  Scope scope{"t", "w", "env", "a"};
  audit::Entry entry;
  entry.Timestamp = *parseRFC3339("2026-03-04T05:06:07.5Z");
  entry.RequestID = "r1";
  entry.ConnectorID = "c";
  entry.Tool = "query_customers";
  // Table, Params, Message, BlockedReason, ClientName and ClientVersion are filled so that a copy
  // of one of them would show in the JSON text.
  entry.Table = "ledger_private";
  entry.Params = nlohmann::ordered_json{{"email", "secret@example.com"}};
  entry.Message = "boom: password=hunter2";
  entry.BlockedReason = "nope";
  entry.DurationMS = 42;
  entry.RowCount = 7;
  entry.ClientName = "client";
  entry.ClientVersion = "9";
  entry.Identity = "alice";
  // Of the three verdicts, only error may add the error_class key.
  for (std::string verdict : {"error", "allowed", "blocked"}) {
    entry.Verdict = verdict;
    auto e = FromAudit(scope, entry);
    std::string text = cloudapi::ToJSON(e).dump();
    EXPECT_TRUE(canonicalUUID(e.EventID)) << e.EventID;
    // Starts with the closing quote of the event id: the id is random, so it is taken from the
    // event and put in front when comparing.
    std::string want = R"(","request_id":"r1","tenant_id":"t","workspace_id":"w","environment_id":"env",)"
                       R"("agent_id":"a","connector_id":"c","identity":"alice","tool":"query_customers","verdict":")" +
                       verdict + "\"," + (verdict == "error" ? R"("error_class":"execution_error",)" : "") +
                       R"("duration_ms":42,"row_count":7,"request_bytes":0,"response_bytes":0,)"
                       R"("occurred_at":"2026-03-04T05:06:07.5Z"})";
    EXPECT_EQ(text, "{\"event_id\":\"" + e.EventID + want) << verdict;
    for (const char* leak : {"ledger_private", "secret@", "hunter2", "nope", "client"})
      EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }
  // Two events from the same entry still get different ids, so the outbox does not take the second
  // for a duplicate.
  EXPECT_NE(FromAudit(scope, entry).EventID, FromAudit(scope, entry).EventID);
}

}  // namespace
}  // namespace velmo::cloudtelemetry
