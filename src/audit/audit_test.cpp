/*
 * Checks the JSON form of entries, the logger and the SQLite audit store against real database
 * files in temporary directories. The Store tests drive the store directly, through inserting,
 * listing, shipping, deleting, reopening and upgrading. The Logger tests look at what one Log call
 * leaves in the output, the store and the observers. The LoggerBegin fixture adds triggers that
 * make chosen entries fail and captures the log, so that failing open and failing closed can be
 * compared. Unshipped is the usual way to look at stored rows, and it leaves out those whose call
 * is still running in the same store.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "audit/store.h"
#include "base/log.h"
#include "support/tempdir.h"

namespace velmo::audit {
namespace {

// Keeps the lines in memory. The tests read lines without taking mu, which is fine only once the
// threads that log have been joined.
class CapturingOutput : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A complete entry except for the request id, message, blocked reason and client fields, which
// stay empty so that their omission can be tested. The fraction .120 is chosen to show that a
// trailing zero is dropped when the time is written.
Entry sample() {
  Entry e;
  e.Timestamp = *parseRFC3339("2024-05-01T10:00:00.120Z");
  e.ConnectorID = "sales";
  e.Tool = "search_orders";
  e.Table = "orders";
  e.Params = nlohmann::ordered_json{{"limit", 5}};
  e.Verdict = kAllowed;
  e.DurationMS = 3;
  e.RowCount = 2;
  e.Identity = "alice";
  return e;
}

TEST(Entry, JSONKeyOrderAndOmissions) {
  EXPECT_EQ(ToJSON(sample()).dump(),
            R"({"timestamp":"2024-05-01T10:00:00.12Z","connector_id":"sales","tool":"search_orders","table":"orders",)"
            R"("params":{"limit":5},"verdict":"allowed","duration_ms":3,"row_count":2,"identity":"alice"})");
  // With only the required fields set, duration_ms is still written as 0, while a row count of 0
  // leaves its key out.
  Entry bare;
  bare.Timestamp = *parseRFC3339("2024-05-01T10:00:00Z");
  bare.Tool = "schema_overview";
  bare.Verdict = kBlocked;
  EXPECT_EQ(ToJSON(bare).dump(),
            R"({"timestamp":"2024-05-01T10:00:00Z","tool":"schema_overview","verdict":"blocked","duration_ms":0})");
}

TEST(Logger, WritesLineStoresRowAndCallsObservers) {
  testing::TempDir dir;
  auto store = Store::OpenStore(dir.path() + "/audit.db");
  ASSERT_TRUE(store) << store.error().message();
  std::shared_ptr<Store> shared = std::move(*store);
  auto out = std::make_shared<CapturingOutput>();
  auto logger = Logger::New(out);
  std::vector<std::string> seen;
  // The null observer must be ignored: if it were kept, Log would call an empty std::function,
  // which throws std::bad_function_call.
  logger->WithStore(shared).WithObserver([&](const Entry& e) { seen.push_back(e.Tool); }).WithObserver(nullptr);

  Entry unset = sample();
  unset.Timestamp = Time{};
  unset.Params.reset();
  // Taken just before Log so that the stamp can be bounded from below. A written form cut to whole
  // seconds could fall before it and fail the comparison.
  Time before = now();
  logger->Log(unset);

  ASSERT_EQ(out->lines.size(), 1u);
  auto line = nlohmann::json::parse(out->lines[0]);
  EXPECT_EQ(out->lines[0].back(), '\n');
  EXPECT_FALSE(line.contains("params"));
  auto stamped = parseRFC3339(line["timestamp"].get<std::string>());
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_EQ(seen, std::vector<std::string>{"search_orders"});

  auto rows = shared->Unshipped(Context::Background(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE((*rows)[0].Entry.Params.has_value());  // stored as the text null
  EXPECT_EQ((*rows)[0].Entry.Identity, "alice");
}

// Entries logged without a request id (sample() has none) each get one of their own.
TEST(Logger, ConcurrentLinesNeverInterleaveAndEachHasItsOwnRequestID) {
  auto out = std::make_shared<CapturingOutput>();
  auto logger = Logger::New(out);
  std::vector<std::thread> threads;
  // Four threads with 50 lines each give 200, and the entry with the given id makes 201.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) logger->Log(sample());
    });
  for (auto& t : threads) t.join();
  Entry given = sample();
  given.RequestID = "client-7";
  logger->Log(given);
  ASSERT_EQ(out->lines.size(), 201u);
  std::set<std::string> ids;
  for (const auto& l : out->lines) {
    // Parsing without exceptions turns a torn or mixed line into a discarded value, so the
    // assertion can print the line itself.
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    ids.insert(j.value("request_id", ""));
  }
  EXPECT_EQ(ids.size(), 201u);
  EXPECT_TRUE(ids.contains("client-7"));
  // A line without an id would have entered the set as "", which the length check catches; the
  // generated ids have 32 digits.
  for (const auto& id : ids) EXPECT_TRUE(id == "client-7" || id.size() == 32u) << id;
}

TEST(Store, RoundTripRecentSummaryAndDelete) {
  testing::TempDir dir;
  // Neither "nested" nor "dir" exists yet, so opening has to create the whole path.
  auto store = Store::OpenStore(dir.path() + "/nested/dir/audit.db");
  ASSERT_TRUE(store) << store.error().message();
  auto ctx = Context::Background();
  auto& s = **store;

  // An empty store must give empty objects rather than null for the four groupings, hence the
  // comparison of the full text.
  auto [empty, emptySt] = s.GetSummary(ctx);
  ASSERT_TRUE(emptySt);
  EXPECT_EQ(ToJSON(empty).dump(), R"({"pending_rows":0,"by_tool":{},"by_verdict":{},"by_day":{},"by_identity":{}})");

  for (int i = 0; i < 3; ++i) {
    Entry e = sample();
    e.Tool = "tool" + std::to_string(i);
    // The first entry has no identity. It counts in the total of 3, but the grouping by identity
    // shows only "bob" with 2.
    e.Identity = i == 0 ? "" : "bob";
    // One entry per day, at 23:30 UTC: grouping by a local day east of UTC would move them to the
    // next date. The offset +00:00 comes back as Z.
    e.Timestamp = *parseRFC3339("2024-05-0" + std::to_string(i + 1) + "T23:30:00+00:00");
    ASSERT_TRUE(s.Insert(ctx, e));
  }
  auto recent = s.Recent(ctx, 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  // Recent lists the newest first, so a limit of 2 gives tool2 and tool1 and leaves out tool0.
  EXPECT_EQ((*recent)[0].Tool, "tool2");
  EXPECT_EQ((*recent)[1].Tool, "tool1");
  EXPECT_EQ((*recent)[0].Params, nlohmann::ordered_json({{"limit", 5}}));
  EXPECT_EQ(formatRFC3339((*recent)[0].Timestamp), "2024-05-03T23:30:00Z");

  auto [sum, st] = s.GetSummary(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(sum.PendingRows, 3);
  EXPECT_EQ(s.Rows(), 3);
  EXPECT_EQ(sum.ByDay, (std::map<std::string, int64_t>{{"2024-05-01", 1}, {"2024-05-02", 1}, {"2024-05-03", 1}}));
  EXPECT_EQ(sum.ByIdentity, (std::map<std::string, int64_t>{{"bob", 2}}));
  EXPECT_EQ(sum.ByVerdict, (std::map<std::string, int64_t>{{"allowed", 3}}));

  auto pending = s.Unshipped(ctx, 2);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  // Unshipped goes the other way, oldest first, so the limit of 2 picks tool0 and tool1 and leaves
  // tool2 behind.
  EXPECT_EQ((*pending)[0].Entry.Tool, "tool0");
  ASSERT_TRUE(s.DeleteEntries(ctx, {(*pending)[0].ID, (*pending)[1].ID}));
  // An empty list of ids is a success that deletes nothing.
  ASSERT_TRUE(s.DeleteEntries(ctx, {}));
  auto left = s.Unshipped(ctx, 10);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(s.Rows(), 1);
  ASSERT_TRUE(s.DeleteEntries(ctx, {(*pending)[0].ID}));  // gone already: nothing counted
  EXPECT_EQ(s.Rows(), 1);
  ASSERT_TRUE(s.Close());
  // The count has to come from the file here, since the new store has seen no insert or delete of
  // its own.
  auto reopened = Store::OpenStore(dir.path() + "/nested/dir/audit.db");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Rows(), 1);
  EXPECT_EQ((*left)[0].Entry.Tool, "tool2");
}

// Concurrent inserts are committed in shared transactions; every caller's entry must land
// exactly once, and a closed store fails every waiting caller instead of losing them silently.
TEST(Store, ConcurrentInsertsAllLand) {
  testing::TempDir dir;
  auto store = Store::OpenStore(dir.path() + "/audit.db");
  ASSERT_TRUE(store) << store.error().message();
  auto& s = **store;
  // 12 threads with 40 entries each make 480 rows, well under the limit of 10000 used to read them
  // back.
  constexpr int kThreads = 12, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Entry e = sample();
        // The thread and loop numbers make each id unique, such as "3-17". The number of rows and
        // the number of distinct ids must both be 480, so a lost entry cannot be hidden by one
        // stored twice.
        e.RequestID = std::to_string(t) + "-" + std::to_string(i);
        if (!s.Insert(Context::Background(), e)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto all = s.Unshipped(Context::Background(), 10000);
  ASSERT_TRUE(all);
  std::set<std::string> ids;
  for (const auto& e : *all) ids.insert(e.Entry.RequestID);
  EXPECT_EQ(all->size(), size_t{kThreads * kEach});
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});

  // Closing comes after the joins, so the insert below is known to meet a closed store. It must
  // return an error rather than block or drop the entry.
  ASSERT_TRUE(s.Close());
  auto closed = s.Insert(Context::Background(), sample());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "inserting audit entry: store is closed");
}

// Inserts only append to the journal; the background checkpoint copies them into the database
// file without any insert waiting for it.
TEST(Store, JournalIsFoldedBackInTheBackground) {
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.db";
  auto store = Store::OpenStore(path);
  ASSERT_TRUE(store) << store.error().message();
  // Measured once the store is open, so creating the tables is not taken for growth caused by the
  // inserts.
  auto before = std::filesystem::file_size(path);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE((*store)->Insert(Context::Background(), sample()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The checkpoint runs on its own time, so the file size is polled every 20 ms for up to five
  // seconds instead of being checked once.
  while (std::filesystem::file_size(path) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(std::filesystem::file_size(path), before) << "nothing was checkpointed into " << path;
  // Moving the rows from the journal into the file must neither lose nor repeat any of them.
  auto all = (*store)->Unshipped(Context::Background(), 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200u);
}

TEST(Store, RuntimeReportsPrunedByRetention) {
  testing::TempDir dir;
  auto store = Store::OpenStore(dir.path() + "/audit.db");
  ASSERT_TRUE(store);
  auto ctx = Context::Background();
  Time t0 = *parseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE((*store)->InsertRuntimeReport(ctx, t0, R"({"n":1})", std::chrono::hours(1)));
  ASSERT_TRUE((*store)->InsertRuntimeReport(ctx, t0 + std::chrono::minutes(30), R"({"n":2})", std::chrono::hours(1)));
  // The third report is taken at 11:30 and keeps one hour, so the limit is 10:30. The report from
  // 10:00 goes, and the one from exactly 10:30 stays.
  ASSERT_TRUE((*store)->InsertRuntimeReport(ctx, t0 + std::chrono::minutes(90), R"({"n":3})", std::chrono::hours(1)));
  ASSERT_TRUE((*store)->InsertRuntimeReport(ctx, t0, "", std::chrono::hours(1)));  // empty: nothing stored
  // Asks from ten hours before the first report, so a missing one was pruned and not merely left
  // out by the query.
  auto all = (*store)->RuntimeReportsSince(ctx, t0 - std::chrono::hours(10));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{R"({"n":2})", R"({"n":3})"}));
}

// Two reports in one second: "10:00:00Z" sorts after "10:00:00.5Z" as text, but the history
// keeps the order in which they were taken.
TEST(Store, RuntimeHistoryKeepsInsertionOrder) {
  testing::TempDir dir;
  auto store = Store::OpenStore(dir.path() + "/audit.db");
  ASSERT_TRUE(store);
  auto ctx = Context::Background();
  Time t0 = *parseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE((*store)->InsertRuntimeReport(ctx, t0, R"({"n":1})", std::chrono::hours(1)));
  ASSERT_TRUE(
      (*store)->InsertRuntimeReport(ctx, t0 + std::chrono::milliseconds(500), R"({"n":2})", std::chrono::hours(1)));
  ASSERT_TRUE(
      (*store)->InsertRuntimeReport(ctx, t0 + std::chrono::milliseconds(500), R"({"n":3})", std::chrono::hours(1)));
  // The start equals the first report's time, so the bound is inclusive. A filter comparing the
  // times as text would lose the other two, because '.' sorts before 'Z'. Reports 2 and 3 share
  // one time, so only insertion can order them.
  auto all = (*store)->RuntimeReportsSince(ctx, t0);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
}

TEST(Store, UpgradesOldDatabaseAndReopens) {
  testing::TempDir dir;
  std::string path = dir.path() + "/old.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // This older table has no connector_id, message or identity column, among others, so opening the
  // store has to add what an insert needs.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE audit_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
                         "tool TEXT NOT NULL, table_name TEXT NOT NULL DEFAULT '', params TEXT NOT NULL DEFAULT '', "
                         "verdict TEXT NOT NULL, blocked_reason TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL "
                         "DEFAULT 0, row_count INTEGER NOT NULL DEFAULT 0)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The first pass upgrades the table and the second opens one already upgraded, so the upgrade
  // must also be harmless when there is nothing left to do. Each pass adds one row.
  for (int i = 0; i < 2; ++i) {
    auto store = Store::OpenStore(path);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Insert(Context::Background(), sample()));
  }
  auto store = Store::OpenStore(path);
  auto rows = (*store)->Recent(Context::Background(), 5);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // Reading the connector back shows that the added column is really filled and not just present.
  EXPECT_EQ((*rows)[0].ConnectorID, "sales");
}

TEST(Store, BareFileNameCreatesNoDirectory) {
  testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto store = Store::OpenStore("audit.db");
  // Restored before the first assertion that can return, so that a failure does not leave later
  // tests in a temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/audit.db"));
}

TEST(Store, OpenFailuresAreWrapped) {
  testing::TempDir dir;
  // A regular file where a directory is needed makes creating "sub" fail whatever rights the test
  // runs with.
  std::string blocker = dir.write("file", "x");
  auto store = Store::OpenStore(blocker + "/sub/audit.db");
  ASSERT_FALSE(store);
  // Finding the text at position 0 is a prefix check; the reason after the colon comes from the
  // system and is left open.
  EXPECT_EQ(store.error().message().rfind("creating audit store directory \"" + blocker + "/sub\": ", 0), 0u)
      << store.error().message();
}

// A call's pending row is the row its completion updates: one row per call, shipped only once
// complete, while reports show it as pending in the meantime.
TEST(Store, PendingRowIsCompletedInPlace) {
  testing::TempDir dir;
  auto store = Store::OpenStore(dir.path() + "/audit.db");
  ASSERT_TRUE(store) << store.error().message();
  auto& s = **store;
  auto ctx = Context::Background();
  // One finished entry goes in first, so the tests below can tell a pending row that is held back
  // from a store that ships nothing.
  ASSERT_TRUE(s.Insert(ctx, sample()));
  Entry started = sample();
  started.Tool = "update_orders_by_pk";
  started.Verdict = kPending;
  auto id = s.InsertPending(ctx, started);
  ASSERT_TRUE(id) << id.error().message();

  auto recent = s.Recent(ctx, 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].Verdict, "pending");
  auto [sum, st] = s.GetSummary(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(sum.ByVerdict, (std::map<std::string, int64_t>{{"allowed", 1}, {"pending", 1}}));
  auto ship = s.Unshipped(ctx, 10);
  ASSERT_TRUE(ship);
  ASSERT_EQ(ship->size(), 1u) << "a running call's row must not be shipped before it is complete";
  EXPECT_EQ((*ship)[0].Entry.Tool, "search_orders");
  // Even with a limit of one, the finished row is found while another is pending.
  ship = s.Unshipped(ctx, 1);
  ASSERT_EQ(ship->size(), 1u);

  Entry done = started;
  done.Verdict = kAllowed;
  done.Message = "affected 1 row(s), returned 1 row(s)";
  done.DurationMS = 42;
  ASSERT_TRUE(s.Complete(ctx, *id, done));
  ship = s.Unshipped(ctx, 10);
  ASSERT_EQ(ship->size(), 2u);
  // Completion keeps the row's id, so it still comes after the entry that was inserted before it.
  EXPECT_EQ((*ship)[1].ID, *id);
  EXPECT_EQ((*ship)[1].Entry.Verdict, "allowed");
  EXPECT_EQ((*ship)[1].Entry.DurationMS, 42);
  EXPECT_EQ((*ship)[1].Entry.Message, done.Message);

  // A row deleted before its call ended (shipped by an earlier run, say) comes back complete.
  auto again = s.InsertPending(ctx, started);
  ASSERT_TRUE(again);
  // With its row gone, an update would match nothing. Complete has to store the entry again, which
  // makes the third row.
  ASSERT_TRUE(s.DeleteEntries(ctx, {*again}));
  ASSERT_TRUE(s.Complete(ctx, *again, done));
  ship = s.Unshipped(ctx, 10);
  ASSERT_EQ(ship->size(), 3u);
  EXPECT_EQ((*ship)[2].Entry.Verdict, "allowed");
}

// A pending row left by a process that ended during the call is an ordinary row to the next
// process: shipped, counted and listed as pending.
TEST(Store, PendingRowOfAnEndedProcessIsShipped) {
  // The inner block destroys the first store without completing the row, which stands in for a
  // process that ended. The new store did not start that call, so it has no reason to hold the row
  // back.
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.db";
  {
    auto store = Store::OpenStore(path);
    ASSERT_TRUE(store);
    Entry e = sample();
    e.Verdict = kPending;
    ASSERT_TRUE((*store)->InsertPending(Context::Background(), e));
  }
  auto store = Store::OpenStore(path);
  ASSERT_TRUE(store);
  auto ship = (*store)->Unshipped(Context::Background(), 10);
  ASSERT_TRUE(ship);
  ASSERT_EQ(ship->size(), 1u);
  EXPECT_EQ((*ship)[0].Entry.Verdict, "pending");
}

// Makes every insert or completion of an entry whose tool is "fail" fail inside SQLite.
void failToolFail(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Triggers belong to the database file's schema, so those made through this connection also fire
  // for the store's own. ABORT undoes the statement and passes on the given text, which the tests
  // look for in the errors.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_insert BEFORE INSERT ON audit_entries WHEN NEW.tool = 'fail' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
                         "CREATE TRIGGER refuse_update BEFORE UPDATE ON audit_entries WHEN NEW.tool = 'fail' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Joins a real store, a capturing output, one observer and a log sink around a single logger, so a
// test can see every place an entry or a store failure ends up.
class LoggerBegin : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/audit.db";
    auto store = Store::OpenStore(path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // Must follow OpenStore, which creates the audit_entries table that the triggers are attached
    // to.
    failToolFail(path_);
    out_ = std::make_shared<CapturingOutput>();
    logger_ = Logger::New(out_);
    logger_->WithStore(store_).WithObserver([this](const Entry& e) { observed_.push_back(e.Verdict); });
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  // The sink refers to this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  std::vector<std::string> logged(const std::string& text) {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    for (const auto& l : logs_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  Entry entry(const std::string& tool) {
    Entry e = sample();
    e.Tool = tool;
    // Left unset so that Begin and Log fill in the time themselves.
    e.Timestamp = Time{};
    return e;
  }
  std::vector<StoredEntry> rows() {
    // Rows still pending in this store are not among these; tests that want to see them use
    // Recent.
    auto r = store_->Unshipped(Context::Background(), 100);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<StoredEntry>{};
  }

  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<CapturingOutput> out_;
  std::shared_ptr<Logger> logger_;
  std::vector<std::string> observed_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Reads store nothing before they run unless failing closed; mutations always do, and the
// JSON line and the observers see only the completed entry.
TEST_F(LoggerBegin, MutationsStorePendingFirstAndCompleteAfter) {
  auto read = logger_->Begin(entry("search_orders"), false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->RowID, 0);
  EXPECT_TRUE(rows().empty());

  auto mutation = logger_->Begin(entry("update_orders_by_pk"), true);
  ASSERT_TRUE(mutation);
  ASSERT_NE(mutation->RowID, 0);
  auto recent = store_->Recent(Context::Background(), 5);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].Verdict, "pending");
  // The sample carries a duration of 3, so the 0 shows that Begin cleared it.
  EXPECT_EQ((*recent)[0].DurationMS, 0);
  EXPECT_TRUE(out_->lines.empty());
  EXPECT_TRUE(observed_.empty());

  // A new entry without a request id, like the one given to Begin: what ties it to the stored row
  // is the row id alone.
  Entry done = entry("update_orders_by_pk");
  done.Verdict = kError;
  done.Message = "deadlock detected";
  logger_->Log(done, *mutation);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, mutation->RowID);
  EXPECT_EQ(stored[0].Entry.Verdict, "error");
  EXPECT_EQ(stored[0].Entry.Message, "deadlock detected");
  ASSERT_EQ(out_->lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(out_->lines[0])["verdict"], "error");
  EXPECT_EQ(observed_, std::vector<std::string>{"error"});
}

// Failing open (the default), a store failure lets the call go on and is logged once per burst
// with a running count; the first success after it logs how many failed.
TEST_F(LoggerBegin, FailingOpenCountsStoreFailures) {
  // Each round fails twice, once in Begin and once in Log, so three rounds make the 6 failures
  // that the closing message reports.
  for (int i = 0; i < 3; ++i) {
    auto p = logger_->Begin(entry("fail"), true);
    ASSERT_TRUE(p) << "failing open must not refuse";
    EXPECT_EQ(p->RowID, 0);
    logger_->Log(entry("fail"), *p);  // the completion is an insert, and fails too
  }
  // The JSON lines do not depend on the store: all three are written although no row was.
  EXPECT_EQ(out_->lines.size(), 3u);
  auto failed = logged("audit store insert failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("path=" + path_), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("refused by the test"), std::string::npos) << failed[0];
  // The one message was logged at the first failure, when the running count stood at 1.
  EXPECT_NE(failed[0].find("total=1"), std::string::npos) << failed[0];
  // This entry passes the triggers, and its successful insert ends the burst.
  logger_->Log(entry("search_orders"));
  auto ended = logged("audit store writing again after failures");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("failed=6"), std::string::npos) << ended[0];
  EXPECT_EQ(rows().size(), 1u);
}

// Failing closed, every call stores its entry first; one that cannot be stored is refused.
TEST_F(LoggerBegin, FailingClosedRefusesWhatCannotBeStored) {
  logger_->WithFailClosed(true);
  // The same read that stored nothing when failing open now gets a row, although it changes no
  // data.
  auto read = logger_->Begin(entry("search_orders"), false);
  ASSERT_TRUE(read);
  EXPECT_NE(read->RowID, 0);
  EXPECT_EQ(rows().size(), 0u) << "the running read is not shipped yet";
  logger_->Log(entry("search_orders"), *read);
  EXPECT_EQ(rows().size(), 1u);

  // The refusal keeps the store's own error after the logger's prefix, so the cause stays readable
  // to the caller.
  auto refused = logger_->Begin(entry("fail"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("audit entry could not be stored: inserting audit entry: ", 0), 0u)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("refused by the test"), std::string::npos);

  // From here on the store refuses everything, which tests a failure of the store itself rather
  // than of one entry.
  ASSERT_TRUE(store_->Close());
  auto closed = logger_->Begin(entry("update_orders_by_pk"), true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "audit entry could not be stored: inserting audit entry: store is closed");

  // Having no store counts as being unable to store, so even a read is refused.
  auto noStore = Logger::New(out_);
  noStore->WithFailClosed(true);
  EXPECT_FALSE(noStore->Begin(entry("search_orders"), false));
}

}  // namespace
}  // namespace velmo::audit
