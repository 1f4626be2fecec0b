#include "driver/postgres/conn_impl.h"
#include "driver/postgres/values.h"

namespace velmo::driver::postgres {
namespace {

// Fixed session settings that make result text decode the same way on every server setup.
constexpr const char* kSessionSetup =
    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO'; SET bytea_output = 'hex'; SET extra_float_digits = 3";

}  // namespace

Result<PgResultPtr> Conn::Exec(const Context& ctx, const std::string& sql, const std::vector<query::Value>& args,
                               bool prepare) {
  pgconn::Params params;
  params.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto t = paramText(args[i]);
    if (!t) return Fail(t.error().Wrap(fmt::format("parameter ${}", i + 1)));
    params.push_back(std::move(*t));
  }
  return conn_.Exec(ctx, sql, params, prepare);
}

Pool::Pool(const PoolConfig& cfg)
    : pool_(std::make_shared<pgconn::Pool>(
          pgconn::PoolOptions{.ConnInfo = cfg.ConnInfo, .MaxConns = cfg.MaxConns, .SessionSetup = kSessionSetup})) {}

Result<Lease> Pool::Acquire(const Context& ctx) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return Lease(std::move(*lease));
}

}  // namespace velmo::driver::postgres
