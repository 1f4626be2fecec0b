/*
 * Keeps one connection that is opened on first use and replaced once it is broken. Ping, Query and
 * ExecBatch all go through Impl::run, which gets a connection from connected and runs the
 * statement on it. A failed query or batch that leaves the connection unbroken keeps it, and with
 * it the state set by earlier batches. When the connection is dropped, that state goes too.
 */
#include "driver/sqlserver/session.h"

#include "driver/sqlserver/conn_impl.h"

namespace velmo::driver::sqlserver {

struct ScriptSession::Impl {
  DSN dsn;
  std::unique_ptr<Conn> conn;

  Result<Conn*> connected(const Context& ctx) {
    if (conn != nullptr && conn->Broken()) conn.reset();
    if (conn == nullptr) {
      auto c = Conn::Open(dsn, ctx);
      if (!c) return std::unexpected(c.error());
      conn = std::move(*c);
    }
    return conn.get();
  }

  Result<RunResult> run(const Context& ctx, const Statement& st) {
    auto c = connected(ctx);
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->Run(ctx, st);
    if (!r && (*c)->Broken()) conn.reset();
    return r;
  }
};

ScriptSession::ScriptSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptSession::~ScriptSession() = default;

Result<std::unique_ptr<ScriptSession>> ScriptSession::Open(std::string_view dsn) {
  auto parsed = ParseDSN(dsn);
  if (!parsed) return Fail(parsed.error().Wrap("sqlserver: opening connection"));
  auto impl = std::make_unique<Impl>();
  impl->dsn = std::move(*parsed);
  return std::unique_ptr<ScriptSession>(new ScriptSession(std::move(impl)));
}

Status ScriptSession::Ping(const Context& ctx) {
  auto r = impl_->run(ctx, Statement{"SELECT 1", {}});
  if (!r) {
    // Ping drops the connection on every failure, even one that left it unbroken.
    impl_->conn.reset();
    return std::unexpected(r.error());
  }
  return {};
}

Result<ResultSet> ScriptSession::Query(const Context& ctx, std::string_view sql,
                                       const std::vector<query::Value>& args) {
  auto r = impl_->run(ctx, Statement{std::string(sql), args});
  if (!r) return std::unexpected(r.error());
  return std::move(r->Set);
}

Status ScriptSession::ExecBatch(const Context& ctx, std::string_view sql) {
  auto r = impl_->run(ctx, Statement{std::string(sql), {}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The DSN stays in place, so a later call connects again.
void ScriptSession::Close() { impl_->conn.reset(); }

}  // namespace velmo::driver::sqlserver
