/*
 * Turns query plans, mutations and procedure calls into SQL and runs them on pooled connections.
 * Reads, procedure calls and catalogue queries share one path that returns a result set, while
 * mutations run in an explicit transaction that is checked against a row ceiling. A plan that the
 * SQL builder refuses comes back as an error before the pool is asked for a connection. A driver
 * is handed out only after its DSN has parsed and a ping has succeeded, and the pool is the only
 * state it holds.
 */
#include "driver/mysql/mysql.h"

#include "base/strings.h"
#include "driver/mysql/dialect.h"
#include "driver/mysql/introspect.h"
#include "driver/mysql/pool_impl.h"
#include "driver/sql_builder.h"
#include "driver/transaction.h"

namespace velmo::driver::mysql {
namespace {

constexpr std::string_view kExecQuery = "mysql: executing query";
constexpr std::string_view kExecMutation = "mysql: executing mutation";

// Ends the open transaction; a connection that cannot roll back is not reused.
void rollback(Conn& conn) {
  // After a failed ROLLBACK the transaction may still be open, and the next user of the connection
  // would be working inside it.
  if (!conn.Exec("ROLLBACK")) conn.MarkBroken();
}

class MySQL final : public Driver {
 public:
  explicit MySQL(DSN dsn) : pool_(std::move(dsn)) {}

  // Not part of the overridden interface: New calls it on the concrete type before handing the
  // driver out.
  Status Ping(const Context& ctx) { return pool_.Ping(ctx, "mysql: connecting"); }

  void Close() override { pool_.Close(); }
  size_t ConnectionsInUse() const override { return pool_.InUse(); }
  std::string_view Name() const override { return "mysql"; }

  Result<schema::SchemaModel> Introspect(const Context& ctx) override {
    // Each catalogue query goes to the pool separately, so the queries need not share a connection
    // or see one snapshot of the schema.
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
    // The whole transaction stays within one Use call because MySQL ties a transaction to its
    // connection. A COMMIT sent on another connection would not end it.
    return pool_.Use<MutationResult>(ctx, kExecMutation, [&](Conn& conn) {
      return RunMutationInTransaction({.Engine = "mysql",
                                       .Begin = [&] { return conn.Exec("START TRANSACTION"); },
                                       .Run = [&]() -> Result<MutationResult> {
                                         auto res = conn.Run(*st, kExecMutation);
                                         if (!res) return Fail(res.error());
                                         // Only the count is passed on, so columns requested
                                         // through the plan's Returning list yield nothing here.
                                         return MutationResult{.AffectedRows = res->AffectedRows};
                                       },
                                       .Commit = [&] { return conn.Exec("COMMIT"); },
                                       .Rollback = [&] { rollback(conn); }},
                                      plan.MaxAffectedRows);
    });
  }

 private:
  Result<ResultSet> queryRows(const Context& ctx, const Statement& st, std::string_view errContext) {
    return pool_.Use<ResultSet>(ctx, errContext, [&](Conn& conn) -> Result<ResultSet> {
      auto res = conn.Run(st, errContext);
      if (!res) return std::unexpected(res.error());
      // Moves the rows out, as the local result is about to be discarded.
      return std::move(res->Set);
    });
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx) {
  auto dsn = ParseDSN(database.DSN);
  if (!dsn) return Fail(dsn.error().Wrap("mysql: opening connection"));
  auto driver = std::make_unique<MySQL>(std::move(*dsn));
  // Opening the pool alone does not show that the server can be reached, so a bad address or login
  // is reported here and not at the first query.
  if (auto st = driver->Ping(ctx); !st) {
    driver->Close();
    return Fail(st.error());
  }
  return driver;
}

void RegisterDriver(Registry& registry) { registry.Register("mysql", New); }

}  // namespace velmo::driver::mysql
