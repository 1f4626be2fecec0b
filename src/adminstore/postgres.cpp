// The PostgreSQL admin store database: a small libpq pool (at most 10 open and 5 idle
// connections). Statements run with the extended protocol and text results; a context that
// ends while a statement runs sends the server a cancel request.
#include <libpq-fe.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>

#include "adminstore/db_impl.h"
#include "base/strings.h"

namespace velmo::adminstore {
namespace {

constexpr int kMaxOpen = 10;
constexpr size_t kMaxIdle = 5;
// How long to wait for the server to answer after a cancel request before giving up on the
// connection.
constexpr int kCancelDrainMs = 5000;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message on one line: blanks for line breaks and tabs, no trailing newline.
std::string oneLine(const char* msg) {
  std::string out;
  for (const char* p = msg; p != nullptr && *p != '\0'; ++p) {
    char c = (*p == '\n' || *p == '\t') ? ' ' : *p;
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A server error as "ERROR: <message> (SQLSTATE <code>)".
Error resultError(const PGresult* r, PGconn* conn) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return Error(oneLine(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn)));
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return Error(fmt::format("{}: {} (SQLSTATE {})", severity != nullptr ? severity : "ERROR", primary,
                           code != nullptr ? code : "?????"));
}

// Milliseconds until the deadline for poll(), -1 without one.
int pollTimeout(const Context& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*rem).count());
}

// Waits for the socket; false when the wait ran out.
bool waitSocket(PGconn* conn, short events, int timeoutMs) {
  pollfd p{PQsocket(conn), events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;
  }
}

// Server notices ("relation ... already exists, skipping") are not errors; the store prints
// nothing of its own.
void ignoreNotice(void*, const char*) {}

// Connects, honouring the context's deadline.
Result<PGconn*> connect(const Context& ctx, const std::string& dsn) {
  PGconn* conn = PQconnectStart(dsn.c_str());
  if (conn == nullptr) return Fail("out of memory");
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (PQstatus(conn) == CONNECTION_BAD || st == PGRES_POLLING_FAILED) {
      Error e(oneLine(PQerrorMessage(conn)));
      PQfinish(conn);
      return Fail(e);
    }
    if (ctx.Done() || !waitSocket(conn, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, pollTimeout(ctx))) {
      PQfinish(conn);
      return Fail(ctx.Done() ? ctx.Err() : Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
    }
    st = PQconnectPoll(conn);
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return conn;
}

// Asks the server to stop the statement running on the connection the object was made for.
// Safe from any thread.
void sendCancel(PGcancel* c) {
  if (c == nullptr) return;
  char buf[256];
  PQcancel(c, buf, sizeof buf);
}

// Reads every result of the statement sent last; the first failure wins. `broken` is set when
// the connection can no longer be trusted.
Result<PGResultPtr> collect(const Context& ctx, PGconn* conn, bool& broken) {
  PGResultPtr keep;
  std::optional<Error> failure;
  bool cancelled = false;
  // Shared with the callback, which another thread may still be running after we return.
  std::shared_ptr<PGcancel> cancel(PQgetCancel(conn), [](PGcancel* c) { PQfreeCancel(c); });
  CancelGuard guard(ctx, [cancel] { sendCancel(cancel.get()); });
  while (true) {
    while (PQisBusy(conn)) {
      int timeout = cancelled ? kCancelDrainMs : pollTimeout(ctx);
      if (!waitSocket(conn, POLLIN, timeout)) {
        if (cancelled) {
          broken = true;
          return Fail(ctx.Err());
        }
        sendCancel(cancel.get());
        cancelled = true;
        continue;
      }
      if (PQconsumeInput(conn) == 0) {
        broken = true;
        return Fail(Error(oneLine(PQerrorMessage(conn))));
      }
    }
    PGResultPtr r(PQgetResult(conn));
    if (!r) break;
    auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure) failure = resultError(r.get(), conn);
    if (!failure) keep = std::move(r);
  }
  if (PQstatus(conn) != CONNECTION_OK) broken = true;
  // A statement that failed after the context ended was most likely cancelled because of it.
  if (failure) return Fail(ctx.Done() ? ctx.Err() : *failure);
  return keep;
}

class PostgresDB : public DB {
 public:
  explicit PostgresDB(std::string dsn) : dsn_(std::move(dsn)) {}
  ~PostgresDB() override { Close(); }

  Result<int64_t> Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params) override {
    auto r = run(ctx, sql, params);
    if (!r) return Fail(r.error());
    const char* n = *r ? PQcmdTuples(r->get()) : "";
    return n[0] == '\0' ? int64_t{0} : std::stoll(n);
  }

  Result<std::vector<Row>> Query(const Context& ctx, const std::string& sql,
                                 const std::vector<Param>& params) override {
    auto r = run(ctx, sql, params);
    if (!r) return Fail(r.error());
    std::vector<Row> rows;
    if (!*r) return rows;
    PGresult* res = r->get();
    int nrows = PQntuples(res), ncols = PQnfields(res);
    for (int i = 0; i < nrows; ++i) {
      Row row(static_cast<size_t>(ncols));
      for (int j = 0; j < ncols; ++j)
        if (!PQgetisnull(res, i, j))
          row[static_cast<size_t>(j)] = std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Runs several statements without parameters (the schema script).
  Status ExecScript(const Context& ctx, const std::string& script) {
    auto r = run(ctx, script, {}, true);
    if (!r) return Fail(r.error());
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (PGconn* c : idle_) PQfinish(c);
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
  }

 private:
  Result<PGResultPtr> run(const Context& ctx, const std::string& sql, const std::vector<Param>& params,
                          bool script = false) {
    auto conn = acquire(ctx);
    if (!conn) return Fail(conn.error());
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (std::holds_alternative<std::nullptr_t>(params[i])) continue;
      if (auto* b = std::get_if<bool>(&params[i])) text[i] = *b ? "true" : "false";
      if (auto* n = std::get_if<int64_t>(&params[i])) text[i] = std::to_string(*n);
      if (auto* s = std::get_if<std::string>(&params[i])) text[i] = *s;
      values[i] = text[i].c_str();
    }
    int sent = script ? PQsendQuery(*conn, sql.c_str())
                      : PQsendQueryParams(*conn, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                          nullptr, nullptr, 0);
    bool broken = false;
    Result<PGResultPtr> r = sent == 1 ? collect(ctx, *conn, broken) : Fail(Error(oneLine(PQerrorMessage(*conn))));
    release(*conn, broken || sent != 1);
    return r;
  }

  Result<PGconn*> acquire(const Context& ctx) {
    CancelGuard wake(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return Fail(closedError());
      if (ctx.Done()) return Fail(ctx.Err());
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        if (PQstatus(c) == CONNECTION_OK) return c;
        PQfinish(c);
        --open_;
        continue;
      }
      if (open_ < kMaxOpen) break;
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, *d);
      } else {
        cv_.wait(lock);
      }
    }
    ++open_;
    lock.unlock();
    auto c = connect(ctx, dsn_);
    if (!c) {
      std::lock_guard l(mu_);
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  void release(PGconn* c, bool broken) {
    std::lock_guard lock(mu_);
    if (broken || closed_ || idle_.size() >= kMaxIdle || PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      --open_;
    } else {
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  std::string dsn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;  // guarded by mu_
  int open_ = 0;               // guarded by mu_: idle and in use
  bool closed_ = false;        // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<DB>> openPostgres(const std::string& dsn) {
  if (dsn.empty()) return Fail("store.dsn is required when store.driver is postgres");
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    Error e(err != nullptr ? oneLine(err) : "invalid connection string");
    PQfreemem(err);
    return Fail(e.Wrap("opening postgres admin store"));
  }
  PQconninfoFree(opts);
  auto db = std::make_unique<PostgresDB>(dsn);
  auto ctx = Context::Background();
  if (auto ping = db->Query(ctx, "SELECT 1", {}); !ping) {
    db->Close();
    return Fail(ping.error().Wrap("pinging postgres admin store"));
  }
  if (auto st = db->ExecScript(ctx, schemaScript(kPostgres)); !st) {
    db->Close();
    return Fail(st.error().Wrap("initializing postgres admin store schema"));
  }
  return std::unique_ptr<DB>(std::move(db));
}

}  // namespace velmo::adminstore
