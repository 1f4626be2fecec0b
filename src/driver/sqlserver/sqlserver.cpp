#include "driver/sqlserver/sqlserver.h"

#include <chrono>

#include "driver/sql_builder.h"
#include "driver/sqlserver/dialect.h"
#include "driver/sqlserver/introspect.h"
#include "driver/sqlserver/pool_impl.h"
#include "driver/transaction.h"

namespace velmo::driver::sqlserver {
namespace {

constexpr std::string_view kExecQuery = "sqlserver: executing query";
constexpr std::string_view kExecMutation = "sqlserver: executing mutation";
// The time limit of the connection check at start-up when the DSN sets no connection timeout.
constexpr int kDefaultConnectCheckSec = 15;

// Ends the open transaction; a connection that cannot roll back is not reused.
void rollback(const Context& ctx, Conn& conn) {
  if (!conn.Run(ctx.Done() ? Context::Background() : ctx, Statement{"ROLLBACK TRANSACTION", {}})) conn.MarkBroken();
}

class SQLServer final : public Driver {
 public:
  explicit SQLServer(DSN dsn) : pool_(std::move(dsn)) {}

  Status Ping(const Context& ctx) {
    auto r = pool_.Use<bool>(ctx, [&](Conn& conn) -> Result<bool> {
      if (auto st = conn.Ping(ctx); !st) return std::unexpected(st.error());
      return true;
    });
    if (!r) return Fail(r.error().Wrap("sqlserver: connecting"));
    return {};
  }

  void Close() override { pool_.Close(); }
  size_t ConnectionsInUse() const override { return pool_.InUse(); }
  std::string_view Name() const override { return "sqlserver"; }

  Result<schema::SchemaModel> Introspect(const Context& ctx) override {
    return introspect([&](std::string_view sql, std::string_view errContext) {
      return queryRows(ctx, Statement{std::string(sql), {}}, errContext);
    });
  }

  Result<ResultSet> Execute(const Context& ctx, const query::QueryPlan& plan) override {
    auto st = plan.Agg ? buildAggregateSQL(kDialect, plan) : buildSelectSQL(kDialect, plan);
    if (!st) return std::unexpected(st.error());
    return queryRows(ctx, *st, kExecQuery);
  }

  Result<ResultSet> CallProcedure(const Context& ctx, const query::ProcedureCallPlan& plan) override {
    auto st = buildProcedureCallSQL(kDialect, plan);
    if (!st) return std::unexpected(st.error());
    return queryRows(ctx, *st, kExecQuery);
  }

  // Runs the statement in a transaction and commits only when the affected rows stay within
  // the plan's ceiling, so an over-the-ceiling change never takes effect.
  Result<MutationResult> Mutate(const Context& ctx, const query::MutationPlan& plan) override {
    auto st = buildMutationSQL(kDialect, plan);
    if (!st) return std::unexpected(st.error());
    auto r = pool_.Use<MutationResult>(ctx, [&](Conn& conn) {
      return RunMutationInTransaction({.Engine = "sqlserver",
                                       .Begin =
                                           [&] {
                                             return statusOf(conn.Run(ctx, Statement{"BEGIN TRANSACTION", {}}));
                                           },
                                       .Run = [&]() -> Result<MutationResult> {
                                         auto res = conn.Run(ctx, *st);
                                         if (!res) return Fail(res.error().Wrap(kExecMutation));
                                         return MutationResult{.AffectedRows = res->AffectedRows};
                                       },
                                       .Commit =
                                           [&] {
                                             return statusOf(conn.Run(ctx, Statement{"COMMIT TRANSACTION", {}}));
                                           },
                                       .Rollback = [&] { rollback(ctx, conn); }},
                                      plan.MaxAffectedRows);
    });
    if (!r && r.error().message().rfind("sqlserver: ", 0) != 0) return Fail(r.error().Wrap(kExecMutation));
    return r;
  }

 private:
  Result<ResultSet> queryRows(const Context& ctx, const Statement& st, std::string_view errContext) {
    auto r = pool_.Use<ResultSet>(ctx, [&](Conn& conn) -> Result<ResultSet> {
      auto res = conn.Run(ctx, st);
      if (!res) return std::unexpected(res.error());
      return std::move(res->Set);
    });
    if (!r) return Fail(r.error().Wrap(errContext));
    return r;
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx) {
  auto dsn = ParseDSN(database.DSN);
  if (!dsn) return Fail(dsn.error().Wrap("sqlserver: opening connection"));
  // The check at start-up gives up after the DSN's connection timeout (login and first round
  // trip together), so a server that accepts connections but never answers cannot hang it.
  auto limit = std::chrono::seconds(dsn->ConnectTimeoutSec > 0 ? dsn->ConnectTimeoutSec : kDefaultConnectCheckSec);
  auto driver = std::make_unique<SQLServer>(std::move(*dsn));
  if (auto st = driver->Ping(Context::WithTimeout(ctx, limit)); !st) {
    driver->Close();
    return Fail(st.error());
  }
  return driver;
}

void RegisterDriver(Registry& registry) { registry.Register("sqlserver", New); }

}  // namespace velmo::driver::sqlserver
