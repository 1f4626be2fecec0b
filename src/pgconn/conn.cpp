#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "pgconn/pgconn.h"

namespace velmo::pgconn {
namespace {

using Clock = Context::Clock;

// How long a cancelled statement may take to wind down before its connection is given up.
constexpr auto kDrainGrace = std::chrono::seconds(5);

// Prepared statements kept per connection; the cache starts over when it is full.
constexpr size_t kMaxPrepared = 256;

constexpr const char* kQueryCanceled = "57014";
constexpr const char* kFeatureNotSupported = "0A000";

int pollTimeoutMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The DSN's connect_timeout (seconds; libpq treats values below 2 as 2), as a deadline.
std::optional<Clock::time_point> connectDeadline(PGconn* pg) {
  PQconninfoOption* opts = PQconninfo(pg);
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> owner(opts, PQconninfoFree);
  for (auto* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    int secs = std::atoi(o->val);
    if (secs <= 0) return std::nullopt;
    return Clock::now() + std::chrono::seconds(std::max(secs, 2));
  }
  return std::nullopt;
}

Status waitConnected(PGconn* pg, const Context& ctx, const std::shared_ptr<Waker>& waker) {
  if (PQstatus(pg) == CONNECTION_BAD) return Fail(Error(OneLine(PQerrorMessage(pg))));
  auto timeout = connectDeadline(pg);
  CancelGuard guard(ctx, [waker] { waker->Signal(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(Error(OneLine(PQerrorMessage(pg))));
    if (ctx.Done()) return Fail(ctx.Err());
    if (timeout && Clock::now() >= *timeout) return Fail("timeout expired");
    pollfd fds[2] = {{PQsocket(pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {waker->fd(), POLLIN, 0}};
    int n = poll(fds, 2, pollTimeoutMs(earliest(ctx.Deadline(), timeout)));
    if (n < 0 && errno != EINTR) return Fail("waiting for the server: {}", std::strerror(errno));
    if (fds[1].revents != 0) waker->Drain();
    if (n > 0 && fds[0].revents != 0) st = PQconnectPoll(pg);
  }
  return {};
}

// Errors that end the session rather than the statement: connection exceptions (class 08) and
// the server shutting down, crashing or not yet accepting sessions (57P01 to 57P03).
bool serverGoingAway(std::string_view code) {
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

bool succeeded(const PGresult* r) {
  auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

bool isCopy(const PGresult* r) {
  auto st = PQresultStatus(r);
  return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
}

std::string resultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return OneLine(PQresultErrorMessage(r));
  std::string msg = fmt::format("{}: {}", severity ? severity : "ERROR", OneLine(primary));
  if (code != nullptr) msg += fmt::format(" (SQLSTATE {})", code);
  return msg;
}

}  // namespace

Error Unavailable(const Error& e) {
  if (e.kind() == ErrorKind::kDeadlineExceeded || e.kind() == ErrorKind::kCanceled) return e;
  return Error(e.message(), ErrorKind::kUnavailable);
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : trimSpace(text)) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && blank) continue;
    out += space ? ' ' : c;
    blank = space;
  }
  return out;
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::Signal() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}
void Waker::Drain() {
  uint64_t v = 0;
  [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& conninfo, const Context& ctx,
                                         const std::string& sessionSetup) {
  ConnPtr pg(PQconnectStart(conninfo.c_str()));
  if (!pg) return Fail("cannot allocate a connection");
  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return Fail("creating wake-up descriptor: {}", std::strerror(errno));
  if (auto st = waitConnected(pg.get(), ctx, waker); !st) return Fail(st.error());
  // Server notices (and the final message of a session the server ends) are not for our output.
  PQsetNoticeProcessor(
      pg.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<Conn> conn(new Conn(std::move(pg), std::move(waker)));
  if (!sessionSetup.empty())
    if (auto setup = conn->ExecSimple(ctx, sessionSetup); !setup) return Fail(setup.error());
  return conn;
}

Error Conn::connError() const { return Unavailable(Error(OneLine(PQerrorMessage(pg_.get())))); }

bool Conn::Clean() const {
  return !broken_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

bool Conn::Alive() {
  // A session ended by the server shows up as a final message and then end of file, which may
  // take more than one read to see.
  for (int reads = 0; reads < 4; ++reads) {
    if (broken_ || PQstatus(pg_.get()) != CONNECTION_OK) return false;
    pollfd p{PQsocket(pg_.get()), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    if (!PQconsumeInput(pg_.get())) return false;
  }
  return PQstatus(pg_.get()) == CONNECTION_OK;
}

Status Conn::awaitReady(const Context& ctx) {
  auto waker = waker_;
  CancelGuard guard(ctx, [waker] { waker->Signal(); });
  // Wait first, read after: right after a statement was sent the socket is empty, and reading
  // it before waiting would only cost a system call that finds nothing.
  while (true) {
    if (!PQisBusy(pg_.get())) return {};
    if (ctx.Done()) return Fail(ctx.Err());
    pollfd fds[2] = {{PQsocket(pg_.get()), POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
    int n = poll(fds, 2, pollTimeoutMs(ctx.Deadline()));
    if (n < 0 && errno != EINTR) return Fail("waiting for the server: {}", std::strerror(errno));
    if (fds[1].revents != 0) waker_->Drain();
    if (fds[0].revents != 0 && !PQconsumeInput(pg_.get())) return Fail(connError());
  }
}

void Conn::cancelAndDrain() {
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(pg_.get()), PQfreeCancel);
  char errbuf[256];
  if (!cancel || !PQcancel(cancel.get(), errbuf, sizeof errbuf)) {
    broken_ = true;
    return;
  }
  Context grace = Context::WithTimeout(Context::Background(), kDrainGrace);
  while (true) {
    if (!awaitReady(grace)) {
      broken_ = true;
      return;
    }
    ResultPtr r(PQgetResult(pg_.get()));
    if (!r) return;
    if (isCopy(r.get())) {
      broken_ = true;
      return;
    }
  }
}

Result<ResultPtr> Conn::collect(const Context& ctx) {
  ResultPtr kept;  // the first failed result, else the last one
  lastCode_.clear();
  while (true) {
    auto ready = awaitReady(ctx);
    if (!ready) {
      if (ctx.Done()) {
        cancelAndDrain();
        return Fail(ctx.Err());
      }
      broken_ = true;
      return Fail(ready.error());
    }
    ResultPtr r(PQgetResult(pg_.get()));
    if (!r) break;
    if (isCopy(r.get())) {  // never sent by our statements; the session cannot be trusted after it
      broken_ = true;
      return Fail("unexpected COPY in statement result");
    }
    if (!kept || succeeded(kept.get())) kept = std::move(r);
  }
  if (!kept) return Fail("server sent no result");
  if (succeeded(kept.get())) return kept;
  if (PQstatus(pg_.get()) != CONNECTION_OK) broken_ = true;
  const char* code = PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE);
  lastCode_ = code != nullptr ? code : "";
  if (ctx.Done() && lastCode_ == kQueryCanceled) return Fail(ctx.Err());
  Error err(resultError(kept.get()));
  if (broken_ || serverGoingAway(lastCode_)) return Fail(Unavailable(err));
  return Fail(err);
}

Result<ResultPtr> Conn::ExecSimple(const Context& ctx, const std::string& sql) {
  if (!PQsendQuery(pg_.get(), sql.c_str())) {
    broken_ = true;
    return Fail(connError());
  }
  return collect(ctx);
}

Result<std::string> Conn::preparedName(const Context& ctx, const std::string& sql, int nParams) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  if (prepared_.size() >= kMaxPrepared) {
    if (auto r = ExecSimple(ctx, "DEALLOCATE ALL"); !r) return Fail(r.error());
    prepared_.clear();
  }
  std::string name = fmt::format("velmo_{}", ++nextStatement_);
  if (!PQsendPrepare(pg_.get(), name.c_str(), sql.c_str(), nParams, nullptr)) {
    broken_ = true;
    return Fail(connError());
  }
  if (auto r = collect(ctx); !r) return Fail(r.error());
  prepared_.emplace(sql, name);
  return name;
}

Result<ResultPtr> Conn::Exec(const Context& ctx, const std::string& sql, const Params& params, bool prepare) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  int n = static_cast<int>(values.size());
  int sent = 0;
  if (prepare) {
    auto name = preparedName(ctx, sql, n);
    if (!name) return Fail(name.error());
    sent = PQsendQueryPrepared(pg_.get(), name->c_str(), n, values.data(), nullptr, nullptr, 0);
  } else {
    sent = PQsendQueryParams(pg_.get(), sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  }
  if (!sent) {
    broken_ = true;
    return Fail(connError());
  }
  auto res = collect(ctx);
  // A prepared statement whose result shape changed under it (its table was altered) fails on
  // every later use; dropping the session drops the statement with it.
  if (!res && prepare && lastCode_ == kFeatureNotSupported) broken_ = true;
  return res;
}

}  // namespace velmo::pgconn
