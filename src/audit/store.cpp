#include "audit/store.h"

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "sqlitedb/sqlitedb.h"

namespace velmo::audit {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS audit_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  connector_id TEXT NOT NULL DEFAULT '',
  tool TEXT NOT NULL,
  table_name TEXT NOT NULL DEFAULT '',
  params TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  blocked_reason TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  row_count INTEGER NOT NULL DEFAULT 0,
  client_name TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  identity TEXT NOT NULL DEFAULT '',
  request_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_audit_entries_timestamp ON audit_entries(timestamp);
CREATE TABLE IF NOT EXISTS runtime_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runtime_reports_timestamp ON runtime_reports(timestamp);
)";

constexpr const char* kUpgrades[] = {
    "ALTER TABLE audit_entries ADD COLUMN client_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_entries ADD COLUMN client_version TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_entries ADD COLUMN identity TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_entries ADD COLUMN message TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_entries ADD COLUMN connector_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_entries ADD COLUMN request_id TEXT NOT NULL DEFAULT ''",
    // A caller who may read only its own entries reads them through this index.
    "CREATE INDEX IF NOT EXISTS idx_audit_entries_identity ON audit_entries(identity)",
};

// Running counts behind GetSummary, kept by triggers in the same transaction as each change of
// audit_entries, so a summary reads a few dozen rows instead of grouping the whole table.
// Counts that dropped to zero stay as rows with n = 0 and are skipped when read.
constexpr const char* kCounts = R"(
CREATE TABLE audit_counts (dim TEXT NOT NULL, key TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (dim, key))
  WITHOUT ROWID;
CREATE TRIGGER audit_counts_insert AFTER INSERT ON audit_entries BEGIN
  INSERT INTO audit_counts VALUES ('rows', '', 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts VALUES ('tool', NEW.tool, 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts VALUES ('verdict', NEW.verdict, 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts VALUES ('day', substr(NEW.timestamp, 1, 10), 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts SELECT 'identity', NEW.identity, 1 WHERE NEW.identity != ''
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER audit_counts_delete AFTER DELETE ON audit_entries BEGIN
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'rows' AND key = '';
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'tool' AND key = OLD.tool;
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'verdict' AND key = OLD.verdict;
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'day' AND key = substr(OLD.timestamp, 1, 10);
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'identity' AND key = OLD.identity;
END;
CREATE TRIGGER audit_counts_update AFTER UPDATE OF tool, verdict, timestamp, identity ON audit_entries BEGIN
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'tool' AND key = OLD.tool;
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'verdict' AND key = OLD.verdict;
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'day' AND key = substr(OLD.timestamp, 1, 10);
  UPDATE audit_counts SET n = n - 1 WHERE dim = 'identity' AND key = OLD.identity;
  INSERT INTO audit_counts VALUES ('tool', NEW.tool, 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts VALUES ('verdict', NEW.verdict, 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts VALUES ('day', substr(NEW.timestamp, 1, 10), 1) ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO audit_counts SELECT 'identity', NEW.identity, 1 WHERE NEW.identity != ''
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
INSERT INTO audit_counts SELECT 'rows', '', count(*) FROM audit_entries;
INSERT INTO audit_counts SELECT 'tool', tool, count(*) FROM audit_entries GROUP BY tool;
INSERT INTO audit_counts SELECT 'verdict', verdict, count(*) FROM audit_entries GROUP BY verdict;
INSERT INTO audit_counts SELECT 'day', substr(timestamp, 1, 10), count(*) FROM audit_entries GROUP BY 2;
INSERT INTO audit_counts SELECT 'identity', identity, count(*) FROM audit_entries WHERE identity != '' GROUP BY 2;
)";

// Creates the counts, filled from the rows already stored, unless they exist. One immediate
// transaction, so no other writer of the file slips a row in between.
Status installCounts(sqlitedb::Database& db) {
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return st;
  auto done = [&](Status st) -> Status {
    if (!st) {
      (void)db.Exec("ROLLBACK");
      return st;
    }
    return db.Exec("COMMIT");
  };
  bool exists = false;
  {
    auto q = db.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit_counts'",
                        Context::Background());
    if (!q) return done(Fail(q.error()));
    auto row = q->Step();
    if (!row) return done(Fail(row.error()));
    exists = q->ColumnInt(0) > 0;
  }
  return done(exists ? Status{} : db.Exec(kCounts));
}

constexpr const char* kInsert =
    "\n\t\tINSERT INTO audit_entries\n\t\t\t(timestamp, request_id, connector_id, tool, table_name, params, verdict, "
    "message, blocked_reason, duration_ms, row_count, client_name, client_version, identity)\n\t\tVALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kComplete =
    "UPDATE audit_entries SET timestamp = ?, request_id = ?, connector_id = ?, tool = ?, table_name = ?, params = ?, "
    "verdict = ?, message = ?, blocked_reason = ?, duration_ms = ?, row_count = ?, client_name = ?, "
    "client_version = ?, identity = ? WHERE id = ?";

constexpr const char* kUnshipped =
    "\n\t\tSELECT id, timestamp, request_id, connector_id, tool, table_name, params, verdict, message, "
    "blocked_reason, duration_ms, row_count, client_name, client_version, identity\n\t\tFROM audit_entries ORDER BY id "
    "ASC LIMIT ?";

constexpr const char* kRecent =
    "\n\t\tSELECT timestamp, request_id, connector_id, tool, table_name, params, verdict, message, blocked_reason, "
    "duration_ms, row_count, client_name, client_version, identity\n\t\tFROM audit_entries ORDER BY id DESC LIMIT ?";
constexpr const char* kRecentOf =
    "SELECT timestamp, request_id, connector_id, tool, table_name, params, verdict, message, blocked_reason, "
    "duration_ms, row_count, client_name, client_version, identity FROM audit_entries WHERE identity = ? "
    "ORDER BY id DESC LIMIT ?";
// One identity's summary, grouped from its rows (the running counts cover everyone).
constexpr const char* kSummaryOf =
    "SELECT 'rows', '', count(*) FROM audit_entries WHERE identity = ?1\n"
    "UNION ALL SELECT 'tool', tool, count(*) FROM audit_entries WHERE identity = ?1 GROUP BY tool\n"
    "UNION ALL SELECT 'verdict', verdict, count(*) FROM audit_entries WHERE identity = ?1 GROUP BY verdict\n"
    "UNION ALL SELECT 'day', substr(timestamp, 1, 10), count(*) FROM audit_entries WHERE identity = ?1 GROUP BY 2\n"
    "UNION ALL SELECT 'identity', identity, count(*) FROM audit_entries WHERE identity = ?1 AND identity != '' "
    "GROUP BY 2";

// Busy time-out of the store's connection: a server and report readers sharing the file wait
// for each other instead of failing.
constexpr int kBusyTimeoutMs = 5000;
// How often the background checkpoint runs, and the size the journal file is cut back to after
// it was reset.
constexpr auto kCheckpointInterval = std::chrono::milliseconds(250);
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=16777216";
constexpr int kRestartFrames = 4096;

Entry readEntry(const sqlitedb::Statement& s, int first) {
  Entry e;
  if (auto t = parseRFC3339(s.ColumnText(first))) e.Timestamp = *t;
  e.RequestID = s.ColumnText(first + 1);
  e.ConnectorID = s.ColumnText(first + 2);
  e.Tool = s.ColumnText(first + 3);
  e.Table = s.ColumnText(first + 4);
  std::string params = s.ColumnText(first + 5);
  if (!params.empty()) {
    auto j = nlohmann::ordered_json::parse(params, nullptr, false);
    // Text that is not UTF-8 (written by something else, or damaged) keeps its readable part.
    if (j.is_discarded()) j = nlohmann::ordered_json::parse(toValidUTF8(params), nullptr, false);
    if (!j.is_discarded() && !j.is_null()) e.Params = std::move(j);
  }
  e.Verdict = s.ColumnText(first + 6);
  e.Message = s.ColumnText(first + 7);
  e.BlockedReason = s.ColumnText(first + 8);
  e.DurationMS = s.ColumnInt(first + 9);
  e.RowCount = s.ColumnInt(first + 10);
  e.ClientName = s.ColumnText(first + 11);
  e.ClientVersion = s.ColumnText(first + 12);
  e.Identity = s.ColumnText(first + 13);
  return e;
}

std::vector<sqlitedb::Param> rowParams(const Entry& e) {
  return {formatRFC3339(e.Timestamp),
          e.RequestID,
          e.ConnectorID,
          e.Tool,
          e.Table,
          e.Params ? e.Params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null",
          e.Verdict,
          e.Message,
          e.BlockedReason,
          e.DurationMS,
          e.RowCount,
          e.ClientName,
          e.ClientVersion,
          e.Identity};
}

// Runtime report times are stored and compared as text with all nine fraction digits, so text
// order is time order ("10:00:00Z" would sort after "10:00:00.5Z").
std::string reportTime(Time t) { return formatRFC3339Fixed(t, 9); }

}  // namespace

struct Store::Impl {
  // The operations of Store, as store.h describes them.
  ~Impl();
  const std::string& Path() const { return path_; }

  Status Close();
  Status Insert(const Context& ctx, const Entry& e);
  Result<int64_t> InsertPending(const Context& ctx, const Entry& e);
  Status Complete(const Context& ctx, int64_t id, const Entry& e);
  Status InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention);
  Result<std::vector<std::string>> RuntimeReportsSince(const Context& ctx, Time since);
  Result<std::vector<StoredEntry>> Unshipped(const Context& ctx, int64_t limit);
  Status DeleteEntries(const Context& ctx, const std::vector<int64_t>& ids);
  std::pair<Summary, Status> GetSummary(const Context& ctx, const std::optional<std::string>& identity);
  Result<std::vector<Entry>> Recent(const Context& ctx, int64_t limit, const std::optional<std::string>& identity);
  int64_t Rows() const { return rows_.load(std::memory_order_relaxed); }

  explicit Impl(std::unique_ptr<sqlitedb::Database> db);
  Result<std::vector<StoredEntry>> readEntries(const Context& ctx, const std::string& sql,
                                               const std::vector<sqlitedb::Param>& params, bool withID,
                                               const char* queryContext) EXCLUDES(mu_);
  Result<std::vector<StoredEntry>> readEntriesLocked(const Context& ctx, const std::string& sql,
                                                     const std::vector<sqlitedb::Param>& params, bool withID,
                                                     const char* queryContext) REQUIRES(mu_);

  // Inserts of concurrent callers are committed together (group commit): the first caller to
  // find no write in progress writes every queued entry in one transaction while the others
  // wait for theirs, so the commit's sync is shared instead of taken once per entry.
  // Completions (updates of a pending row) share the same commits.
  struct pendingInsert {
    std::vector<sqlitedb::Param> params;
    int64_t updateID = 0;   // a completion: the row to update
    bool pending = false;   // an InsertPending: the row goes in flight
    int64_t rowID = 0;      // out: the row written
    bool inserted = false;  // out: a new row (not a completion of an existing one)
    Status result;
    bool done = false;  // guarded by queueMu_
  };
  Status enqueue(pendingInsert& mine);
  void writeBatch(const std::vector<pendingInsert*>& batch);
  Status writeRow(pendingInsert& p) REQUIRES(mu_);
  Status insertRow(const std::vector<sqlitedb::Param>& params) REQUIRES(mu_);

  std::string path_;
  Mutex mu_;
  std::unique_ptr<sqlitedb::Database> db_ GUARDED_BY(mu_);     // null after Close
  std::optional<sqlitedb::Statement> insert_ GUARDED_BY(mu_);  // the prepared entry insert
  std::optional<sqlitedb::Statement> update_ GUARDED_BY(mu_);  // the prepared completion
  std::set<int64_t> inFlight_ GUARDED_BY(mu_);                 // pending rows of running calls
  std::atomic<int64_t> rows_{0};
  void checkpointLoop();
  void stopCheckpointer();
  std::unique_ptr<sqlitedb::Database> checkpointDb_;
  std::thread checkpointer_;
  Mutex checkpointMu_;
  CondVar checkpointCv_;
  bool stopping_ GUARDED_BY(checkpointMu_) = false;

  Mutex queueMu_;
  CondVar queueCv_;
  std::vector<pendingInsert*> queue_ GUARDED_BY(queueMu_);
  bool writing_ GUARDED_BY(queueMu_) = false;
};

Store::Impl::Impl(std::unique_ptr<sqlitedb::Database> db) : db_(std::move(db)) {}
Store::Impl::~Impl() { stopCheckpointer(); }

void Store::Impl::checkpointLoop() {
  while (true) {
    {
      MutexLock lock(checkpointMu_);
      auto deadline = CondVar::Clock::now() + kCheckpointInterval;
      while (!stopping_ && checkpointCv_.WaitUntil(checkpointMu_, deadline)) {
      }
      if (stopping_) return;
    }
    // PASSIVE copies what it can without blocking anybody. Under a steady stream of inserts it
    // never catches up with the writer, so the journal would only grow: past kRestartFrames,
    // inserts are held for a moment while a RESTART copies the little that is left and lets the
    // next insert start the journal from its beginning again. Neither waits for a busy database;
    // what cannot be done now is tried again next round.
    int frames = 0;
    sqlite3* cp = checkpointDb_->handle();
    if (sqlite3_wal_checkpoint_v2(cp, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr) != SQLITE_OK) continue;
    if (frames < kRestartFrames) continue;
    MutexLock lock(mu_);
    (void)sqlite3_wal_checkpoint_v2(cp, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }
}

void Store::Impl::stopCheckpointer() {
  {
    MutexLock lock(checkpointMu_);
    stopping_ = true;
  }
  checkpointCv_.NotifyAll();
  if (checkpointer_.joinable()) checkpointer_.join();
  checkpointDb_.reset();
}

Result<std::unique_ptr<Store>> Store::OpenStore(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && dir != ".") {
    if (auto st = MakePrivateDirs(dir.string()); !st)
      return Fail(st.error().Wrap(fmt::format("creating audit store directory {}", quote(dir.string()))));
  }
  sqlitedb::WarnIfNotPrivate(path, "audit store");
  auto db = sqlitedb::Database::Open(path, kBusyTimeoutMs);
  if (!db) return Fail(db.error().Wrap(fmt::format("opening audit store {}", quote(path))));
  // WAL lets report readers work while a server inserts. With WAL, synchronous=NORMAL keeps
  // the file consistent through any crash and survives a crash of the process; only a power
  // or kernel failure can cost the last commits. FULL would sync the disk on every tool call.
  (void)(*db)->Exec("PRAGMA journal_mode=WAL");
  (void)(*db)->Exec("PRAGMA synchronous=NORMAL");
  (void)(*db)->Exec(kJournalSizeLimit);
  if (auto st = (*db)->Exec(kSchema); !st) return Fail(st.error().Wrap("initializing audit store schema"));
  for (const char* upgrade : kUpgrades) {
    auto st = (*db)->Exec(upgrade);
    if (!st && st.error().message().find("duplicate column name") == std::string::npos)
      return Fail(st.error().Wrap(fmt::format("migrating audit store schema ({})", quote(upgrade))));
  }
  if (auto st = installCounts(**db); !st) return Fail(st.error().Wrap("initializing audit store counts"));
  auto store = std::make_unique<Impl>(std::move(*db));
  store->path_ = path;
  {
    MutexLock lock(store->mu_);
    if (auto count = store->db_->Prepare("SELECT count(*) FROM audit_entries", Context::Background())) {
      if (auto row = count->Step(); row && *row) store->rows_.store(count->ColumnInt(0));
    }
    // Without its own checkpoint connection the store keeps SQLite's automatic checkpoints.
    // A connection learns that the file is in WAL mode when it first reads it; until then a
    // checkpoint on it does nothing.
    if (auto cp = sqlitedb::Database::Open(path, 0);
        cp && (*cp)->Exec("PRAGMA journal_mode=WAL") && store->db_->Exec("PRAGMA wal_autocheckpoint=0")) {
      store->checkpointDb_ = std::move(*cp);
      store->checkpointer_ = std::thread([s = store.get()] { s->checkpointLoop(); });
    }
  }
  return std::unique_ptr<Store>(new Store(std::move(store)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;
const std::string& Store::Path() const { return impl_->Path(); }
int64_t Store::Rows() const { return impl_->Rows(); }
Status Store::Close() { return impl_->Close(); }
Status Store::Insert(const Context& ctx, const Entry& e) { return impl_->Insert(ctx, e); }
Result<int64_t> Store::InsertPending(const Context& ctx, const Entry& e) { return impl_->InsertPending(ctx, e); }
Status Store::Complete(const Context& ctx, int64_t id, const Entry& e) { return impl_->Complete(ctx, id, e); }
Status Store::InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention) {
  return impl_->InsertRuntimeReport(ctx, at, payload, retention);
}
Result<std::vector<std::string>> Store::RuntimeReportsSince(const Context& ctx, Time since) {
  return impl_->RuntimeReportsSince(ctx, since);
}
Result<std::vector<StoredEntry>> Store::Unshipped(const Context& ctx, int64_t limit) {
  return impl_->Unshipped(ctx, limit);
}
Status Store::DeleteEntries(const Context& ctx, const std::vector<int64_t>& ids) {
  return impl_->DeleteEntries(ctx, ids);
}
std::pair<Summary, Status> Store::GetSummary(const Context& ctx, const std::optional<std::string>& identity) {
  return impl_->GetSummary(ctx, identity);
}
Result<std::vector<Entry>> Store::Recent(const Context& ctx, int64_t limit,
                                         const std::optional<std::string>& identity) {
  return impl_->Recent(ctx, limit, identity);
}

Status Store::Impl::Close() {
  stopCheckpointer();
  MutexLock lock(mu_);
  insert_.reset();
  update_.reset();
  db_.reset();
  return {};
}

Status Store::Impl::Insert(const Context& ctx, const Entry& e) {
  if (ctx.Done()) return Fail(ctx.Err().Wrap("inserting audit entry"));
  pendingInsert mine;
  mine.params = rowParams(e);
  return enqueue(mine);
}

Result<int64_t> Store::Impl::InsertPending(const Context& ctx, const Entry& e) {
  if (ctx.Done()) return Fail(ctx.Err().Wrap("inserting audit entry"));
  pendingInsert mine;
  mine.params = rowParams(e);
  mine.pending = true;
  if (auto st = enqueue(mine); !st) return Fail(st.error());
  return mine.rowID;
}

Status Store::Impl::Complete(const Context& ctx, int64_t id, const Entry& e) {
  if (ctx.Done()) {
    MutexLock lock(mu_);
    inFlight_.erase(id);
    return Fail(ctx.Err().Wrap(fmt::format("completing audit entry {}", id)));
  }
  pendingInsert mine;
  mine.params = rowParams(e);
  mine.updateID = id;
  return enqueue(mine);
}

Status Store::Impl::enqueue(pendingInsert& mine) {
  MutexLock queue(queueMu_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      queueCv_.Wait(queueMu_);
      continue;
    }
    writing_ = true;
    std::vector<pendingInsert*> batch;
    batch.swap(queue_);
    queue.Unlock();
    writeBatch(batch);
    queue.Lock();
    for (auto* p : batch) p->done = true;
    writing_ = false;
    queueCv_.NotifyAll();
  }
  return mine.result;
}

void Store::Impl::writeBatch(const std::vector<pendingInsert*>& batch) {
  MutexLock lock(mu_);
  // A completion ends the row's time in flight whatever its outcome: a row that could not be
  // completed stays pending and is shipped as such.
  for (auto* p : batch)
    if (p->updateID != 0) inFlight_.erase(p->updateID);
  if (!db_) {
    for (auto* p : batch)
      p->result = Fail(Error(p->updateID != 0 ? "completing audit entry: store is closed"
                                              : "inserting audit entry: store is closed"));
    return;
  }
  if (batch.size() > 1) {
    auto tx = sqlitedb::Transaction::Begin(*db_);
    if (tx) {
      bool ok = true;
      for (auto* p : batch) {
        if (!writeRow(*p)) {
          ok = false;
          break;
        }
      }
      if (ok && tx->Commit()) {
        for (auto* p : batch) {
          if (p->pending) inFlight_.insert(p->rowID);
          if (p->inserted) rows_.fetch_add(1, std::memory_order_relaxed);
        }
        return;
      }
    }
  }
  // One entry, or a batch that failed as a whole: each entry on its own, with its own outcome,
  // so one bad entry costs no other entry its place in the trail.
  for (auto* p : batch) {
    if (auto st = writeRow(*p); !st) {
      p->result = Fail(st.error().Wrap(p->updateID != 0 ? fmt::format("completing audit entry {}", p->updateID)
                                                        : std::string("inserting audit entry")));
    } else {
      if (p->pending) inFlight_.insert(p->rowID);
      if (p->inserted) rows_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Writes one insert or completion and sets the row id.
Status Store::Impl::writeRow(pendingInsert& p) {
  p.inserted = false;
  if (p.updateID != 0) {
    if (!update_) {
      auto stmt = db_->Prepare(kComplete, Context::Background());
      if (!stmt) return Fail(stmt.error());
      update_.emplace(std::move(*stmt));
    }
    auto params = p.params;
    params.emplace_back(p.updateID);
    if (auto st = update_->Run(params); !st) return st;
    if (sqlite3_changes(db_->handle()) > 0) {
      p.rowID = p.updateID;
      return {};
    }
    // The row is gone (shipped and deleted meanwhile): keep the finished entry as a new row.
  }
  if (auto st = insertRow(p.params); !st) return st;
  p.rowID = db_->LastInsertRowID();
  p.inserted = true;
  return {};
}

Status Store::Impl::insertRow(const std::vector<sqlitedb::Param>& params) {
  if (!insert_) {
    auto stmt = db_->Prepare(kInsert, Context::Background());
    if (!stmt) return Fail(stmt.error());
    insert_.emplace(std::move(*stmt));
  }
  return insert_->Run(params);
}

Status Store::Impl::InsertRuntimeReport(const Context& ctx, Time at, const std::string& payload, Duration retention) {
  if (payload.empty()) return {};
  MutexLock lock(mu_);
  if (!db_) return Fail("beginning runtime report transaction: store is closed");
  auto tx = sqlitedb::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error().Wrap("beginning runtime report transaction"));
  auto ins = db_->Run("INSERT INTO runtime_reports (timestamp, payload) VALUES (?, ?)", {reportTime(at), payload}, ctx);
  if (!ins) return Fail(ins.error().Wrap("inserting runtime report"));
  if (retention.count() > 0) {
    auto del = db_->Run("DELETE FROM runtime_reports WHERE timestamp < ?", {reportTime(at - retention)}, ctx);
    if (!del) return Fail(del.error().Wrap("pruning runtime reports"));
  }
  return tx->Commit();
}

Result<std::vector<std::string>> Store::Impl::RuntimeReportsSince(const Context& ctx, Time since) {
  MutexLock lock(mu_);
  if (!db_) return Fail("querying runtime reports: store is closed");
  auto stmt =
      db_->Prepare("\n\t\tSELECT payload FROM runtime_reports\n\t\tWHERE timestamp >= ?\n\t\tORDER BY id ASC", ctx);
  if (!stmt) return Fail(stmt.error().Wrap("querying runtime reports"));
  if (auto st = stmt->Bind(1, reportTime(since)); !st) return Fail(st.error().Wrap("querying runtime reports"));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(stmt->ColumnText(0));
  }
}

Result<std::vector<StoredEntry>> Store::Impl::readEntries(const Context& ctx, const std::string& sql,
                                                          const std::vector<sqlitedb::Param>& params, bool withID,
                                                          const char* queryContext) {
  MutexLock lock(mu_);
  return readEntriesLocked(ctx, sql, params, withID, queryContext);
}

Result<std::vector<StoredEntry>> Store::Impl::readEntriesLocked(const Context& ctx, const std::string& sql,
                                                                const std::vector<sqlitedb::Param>& params, bool withID,
                                                                const char* queryContext) {
  if (!db_) return Fail("{}: store is closed", queryContext);
  auto stmt = db_->Prepare(sql, ctx);
  if (!stmt) return Fail(stmt.error().Wrap(queryContext));
  for (size_t i = 0; i < params.size(); ++i)
    if (auto st = stmt->Bind(static_cast<int>(i + 1), params[i]); !st) return Fail(st.error().Wrap(queryContext));
  std::vector<StoredEntry> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    StoredEntry se;
    se.ID = withID ? stmt->ColumnInt(0) : 0;
    se.Entry = readEntry(*stmt, withID ? 1 : 0);
    out.push_back(std::move(se));
  }
}

Result<std::vector<StoredEntry>> Store::Impl::Unshipped(const Context& ctx, int64_t limit) {
  // The rows and the set of running calls are read under one hold of the lock that completions
  // take to update a row and end its time in flight, so a row is never read pending and then
  // taken for finished: a row read here changes no more, and deleting it once shipped loses
  // nothing. Rows of running calls are read past and left out.
  MutexLock lock(mu_);
  auto running = static_cast<int64_t>(inFlight_.size());
  auto rows = readEntriesLocked(ctx, kUnshipped, {limit + running}, true, "querying unshipped audit entries");
  if (!rows) return rows;
  auto kept = rows->begin();  // a loop rather than a predicate, so the lock checker sees the lock
  for (auto it = rows->begin(); it != rows->end(); ++it) {
    if (inFlight_.contains(it->ID)) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  rows->erase(kept, rows->end());
  if (static_cast<int64_t>(rows->size()) > limit) rows->resize(static_cast<size_t>(limit));
  return rows;
}

Result<std::vector<Entry>> Store::Impl::Recent(const Context& ctx, int64_t limit,
                                               const std::optional<std::string>& identity) {
  auto rows = identity ? readEntries(ctx, kRecentOf, {*identity, limit}, false, "querying recent audit entries")
                       : readEntries(ctx, kRecent, {limit}, false, "querying recent audit entries");
  if (!rows) return Fail(rows.error());
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.Entry));
  return out;
}

Status Store::Impl::DeleteEntries(const Context& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  MutexLock lock(mu_);
  if (!db_) return Fail("beginning audit purge transaction: store is closed");
  auto tx = sqlitedb::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error().Wrap("beginning audit purge transaction"));
  auto stmt = db_->Prepare("DELETE FROM audit_entries WHERE id = ?", ctx);
  if (!stmt) return Fail(stmt.error().Wrap("preparing audit purge statement"));
  int64_t deleted = 0;
  for (int64_t id : ids) {
    if (auto st = stmt->Run({id}); !st)
      return Fail(st.error().Wrap(fmt::format("deleting shipped audit entry {}", id)));
    deleted += sqlite3_changes(db_->handle());
  }
  if (auto st = tx->Commit(); !st) return st;
  rows_.fetch_sub(deleted, std::memory_order_relaxed);
  return {};
}

std::pair<Summary, Status> Store::Impl::GetSummary(const Context& ctx, const std::optional<std::string>& identity) {
  Summary s;
  MutexLock lock(mu_);
  if (!db_) return {s, Fail("counting pending audit entries: store is closed")};
  auto stmt = db_->Prepare(identity ? kSummaryOf : "SELECT dim, key, n FROM audit_counts WHERE n > 0", ctx);
  if (!stmt) return {s, Fail(stmt.error().Wrap("running report query"))};
  if (identity)
    if (auto st = stmt->Bind(1, *identity); !st) return {s, Fail(st.error().Wrap("running report query"))};
  std::map<std::string, std::map<std::string, int64_t>*> dims{
      {"tool", &s.ByTool}, {"verdict", &s.ByVerdict}, {"day", &s.ByDay}, {"identity", &s.ByIdentity}};
  while (true) {
    auto row = stmt->Step();
    if (!row) return {s, Fail(row.error().Wrap("running report query"))};
    if (!*row) break;
    std::string dim = stmt->ColumnText(0);
    if (dim == "rows") {
      s.PendingRows = stmt->ColumnInt(2);
    } else if (auto it = dims.find(dim); it != dims.end()) {
      (*it->second)[stmt->ColumnText(1)] = stmt->ColumnInt(2);
    }
  }
  return {s, {}};
}

}  // namespace velmo::audit
