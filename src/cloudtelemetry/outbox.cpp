/*
 * Stores events as JSON rows in SQLite and hands them out in batches until they are confirmed.
 * FromAudit builds an event with a random id, Insert writes it, Next reads the oldest rows without
 * removing them, and Confirm deletes the ids of a batch. Rows that Next returned come back on the
 * following call until Confirm succeeds, so a stop between the two repeats events and does not
 * lose them. The database operations take mu_ and then check db_, which is null after Close.
 */
#include "cloudtelemetry/outbox.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace velmo::cloudtelemetry {
namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a Confirm repeated with old
// ids cannot delete a newer event. UNIQUE on event_id is what lets Insert skip duplicates. A row
// in cloud_events_unreadable keeps the id it had in cloud_events.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS cloud_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event_id TEXT NOT NULL UNIQUE,"
    " payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cloud_events_unreadable ("
    " id INTEGER PRIMARY KEY,"
    " payload TEXT NOT NULL,"
    " error TEXT NOT NULL);";

// Text that is not JSON throws and becomes an error here; JSON with a field of the wrong kind
// comes back as the decoder's own error. Next treats both alike.
Result<cloudapi::OperationalEvent> decodePayload(const std::string& payload) {
  try {
    return cloudapi::OperationalEventFromJSON(nlohmann::json::parse(payload));
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

Error closedError() { return Error("cloud telemetry outbox is closed"); }

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::OpenOutbox(const std::string& path) {
  sqlitedb::WarnIfNotPrivate(path, "cloud telemetry outbox");
  auto db = sqlitedb::Database::Open(path, kBusyWaitMs);
  if (!db) return Fail(db.error());
  // IF NOT EXISTS lets this run on every open and leaves the rows of an existing file in place.
  if (auto st = (*db)->Exec(kSchema); !st) return Fail(st.error().Wrap("initializing cloud telemetry outbox"));
  return std::unique_ptr<Outbox>(new Outbox(std::move(*db)));
}

Outbox::~Outbox() { (void)Close(); }

// Waits for a running operation because of the lock. A second call, such as the one from the
// destructor, finds db_ already null and changes nothing.
Status Outbox::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  db_.reset();
  return {};
}

Status Outbox::Insert(const Context& ctx, const cloudapi::OperationalEvent& event) {
  if (event.EventID.empty() || event.TenantID.empty() || event.AgentID.empty() || event.OccurredAt == Time{})
    return Fail("cloud telemetry event id, tenant, agent and occurred_at are required");
  // Encoded before the lock is taken, so other threads do not wait for it.
  std::string payload = cloudapi::ToJSON(event).dump();
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Fail(closedError());
  // A duplicate id is skipped by SQLite without an error, so the caller sees success for it too.
  auto n =
      db_->Run("INSERT OR IGNORE INTO cloud_events (event_id, payload) VALUES (?, ?)", {event.EventID, payload}, ctx);
  if (!n) return Fail(n.error());
  return {};
}

// The caller must hold mu_ and have checked db_. The copy reads the row that the delete removes,
// so it has to come first; one transaction around both keeps the row from being lost or left in
// both tables.
Status Outbox::moveAside(const Context& ctx, int64_t id, const std::string& reason) {
  auto tx = sqlitedb::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  auto copied = db_->Run(
      "INSERT OR REPLACE INTO cloud_events_unreadable (id, payload, error) SELECT id, payload, ? FROM cloud_events "
      "WHERE id = ?",
      {reason, id}, ctx);
  if (!copied) return Fail(copied.error());
  auto deleted = db_->Run("DELETE FROM cloud_events WHERE id = ?", {id}, ctx);
  if (!deleted) return Fail(deleted.error());
  return tx->Commit();
}

Result<Batch> Outbox::Next(const Context& ctx, int64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Fail(closedError());
  std::vector<std::pair<int64_t, std::string>> unreadable;
  Batch batch;
  {
    // The statement lives only in this block, so it is gone before moveAside starts a transaction
    // on the same connection.
    auto stmt = db_->Prepare("SELECT id, payload FROM cloud_events ORDER BY id LIMIT ?", ctx);
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind(1, limit); !st) return Fail(st.error());
    while (true) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      int64_t id = stmt->ColumnInt(0);
      auto event = decodePayload(stmt->ColumnText(1));
      if (!event) {
        // Such a row still counts towards the limit: with a limit of 10 and two unreadable rows
        // among them, the batch holds at most 8 events.
        unreadable.push_back({id, event.error().message()});
        continue;
      }
      batch.IDs.push_back(id);
      batch.Events.push_back(std::move(*event));
    }
  }
  for (const auto& [id, reason] : unreadable) {
    // A failure here drops the batch already read, but its rows are still stored and a later Next
    // finds them again.
    if (auto st = moveAside(ctx, id, reason); !st) return Fail(st.error().Wrap("setting aside an unreadable event"));
    log::Error("cloud telemetry event set aside: its stored form cannot be read",
               {{"row", id}, {"table", "cloud_events_unreadable"}, {"error", reason}});
  }
  return batch;
}

Status Outbox::Confirm(const Context& ctx, const std::vector<int64_t>& ids) {
  // Succeeds without looking at the database, even after Close.
  if (ids.empty()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Fail(closedError());
  auto tx = sqlitedb::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  auto stmt = db_->Prepare("DELETE FROM cloud_events WHERE id = ?", ctx);
  if (!stmt) return Fail(stmt.error());
  for (int64_t id : ids)
    if (auto st = stmt->Run({id}); !st) return st;
  return tx->Commit();
}

Result<int64_t> Outbox::Unreadable(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return Fail(closedError());
  auto stmt = db_->Prepare("SELECT count(*) FROM cloud_events_unreadable", ctx);
  if (!stmt) return Fail(stmt.error());
  // count(*) gives one row even for an empty table, so only the error of Step needs a check.
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  return stmt->ColumnInt(0);
}

std::string newUUID() {
  unsigned char b[16];
  // Throws instead of returning an error, and FromAudit lets the exception through to its caller.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for an event id");
  // The upper half of byte 6 becomes 4, the version: 0xff turns into 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf, so this digit is 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 groups the 32 digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

// Copies field by field, so a field added to audit::Entry stays out of the telemetry until a line
// for it is added here.
cloudapi::OperationalEvent FromAudit(const Scope& scope, const audit::Entry& entry) {
  cloudapi::OperationalEvent e;
  e.EventID = newUUID();
  e.RequestID = entry.RequestID;
  e.TenantID = scope.TenantID;
  e.WorkspaceID = scope.WorkspaceID;
  e.EnvironmentID = scope.EnvironmentID;
  e.AgentID = scope.AgentID;
  e.ConnectorID = entry.ConnectorID;
  e.Identity = entry.Identity;
  e.Tool = entry.Tool;
  e.Verdict = entry.Verdict;
  // A fixed word stands in for the error text; for other verdicts ErrorClass stays empty and its
  // key is left out of the JSON.
  if (entry.Verdict == audit::kError) e.ErrorClass = "execution_error";
  e.DurationMS = entry.DurationMS;
  e.RowCount = entry.RowCount;
  e.OccurredAt = entry.Timestamp;
  return e;
}

}  // namespace velmo::cloudtelemetry
