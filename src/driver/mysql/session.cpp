/*
 * Keeps at most one connection, opened on first use. Ping and ExecBatch both pass through
 * Impl::run, which connects, arms the watchdog, does the work and decides whether the connection
 * survives. Once it is dropped, the next call opens another, and temporary tables and variables of
 * the old session are gone.
 */
#include "driver/mysql/session.h"

#include "driver/mysql/conn_impl.h"
#include "driver/mysql/watchdog.h"

namespace velmo::driver::mysql {

struct ScriptSession::Impl {
  explicit Impl(DSN d) : dsn(std::move(d)), watchdog([this](uint64_t id) { return killConnection(dsn, id); }) {}

  const DSN dsn;
  std::unique_ptr<Conn> conn;
  Watchdog watchdog;

  Status connect(const Context& ctx) {
    if (conn) return {};
    auto c = Conn::Open(ctx, dsn, CLIENT_MULTI_STATEMENTS);
    if (!c) return Fail(c.error());
    conn = std::move(*c);
    return {};
  }

  // Runs fn on the connection under ctx; drops the connection when it broke or the context
  // stopped it.
  Status run(const Context& ctx, const std::function<Status(Conn&)>& fn) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (auto st = connect(ctx); !st) return st;
    auto watch = watchdog.Arm(ctx, conn->ThreadId(), conn->Socket());
    Status st = fn(*conn);
    // Disarmed before the reset below, because the watch was armed with this connection's thread
    // id and socket.
    bool fired = watch->Disarm();
    if (fired || conn->Broken()) conn.reset();
    // The context's error replaces st, which would only describe the interrupted statement.
    if (fired) return Fail(ctx.Err());
    return st;
  }
};

ScriptSession::ScriptSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptSession::~ScriptSession() = default;

Result<std::unique_ptr<ScriptSession>> ScriptSession::Open(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return Fail(parsed.error().Wrap("mysql: opening connection"));
  return std::unique_ptr<ScriptSession>(new ScriptSession(std::make_unique<Impl>(std::move(*parsed))));
}

Status ScriptSession::Ping(const Context& ctx) {
  return impl_->run(ctx, [](Conn& c) {
    auto st = c.Ping();
    // Any failed ping counts as a broken connection, so run drops it.
    if (!st) c.MarkBroken();
    return st;
  });
}

Status ScriptSession::ExecBatch(const Context& ctx, std::string_view sql) {
  return impl_->run(ctx, [&](Conn& c) { return c.Exec(sql); });
}

void ScriptSession::Close() { impl_->conn.reset(); }

}  // namespace velmo::driver::mysql
