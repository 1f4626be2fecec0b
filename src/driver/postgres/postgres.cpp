#include "driver/postgres/postgres.h"

#include "driver/postgres/conn_impl.h"
#include "driver/postgres/dsn.h"
#include "driver/postgres/postgres_impl.h"

namespace velmo::driver::postgres {

Postgres::~Postgres() { Close(); }

void Postgres::Close() {
  if (pool_) pool_->Close();
}

size_t Postgres::ConnectionsInUse() const { return pool_ ? pool_->InUse() : 0; }

Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx) {
  auto cfg = parsePoolConfig(database.DSN, defaultMaxConns());
  if (!cfg) return Fail(cfg.error().Wrap("postgres: creating connection pool"));
  auto pool = std::make_shared<Pool>(std::move(*cfg));
  {
    // One connection proves the settings; it stays in the pool for the first caller.
    auto lease = pool->Acquire(ctx);
    if (!lease) {
      pool->Close();
      return Fail(lease.error().Wrap("postgres: connecting"));
    }
  }
  return std::make_unique<Postgres>(std::move(pool));
}

void RegisterDriver(Registry& registry) { registry.Register("postgres", New); }

}  // namespace velmo::driver::postgres
