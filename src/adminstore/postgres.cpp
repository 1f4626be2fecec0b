// The PostgreSQL admin store database: a small pool of the shared libpq layer (at most 10 open
// and 5 idle connections). Statements run with the extended protocol and text results; a
// context that ends while a statement runs sends the server a cancel request.
#include <libpq-fe.h>

#include <atomic>

#include "adminstore/db_impl.h"
#include "pgconn/pgconn.h"

namespace velmo::adminstore {
namespace {

// Opens the admin store on PostgreSQL and runs its statements. openPostgres checks the connection
// string, sends a ping and applies the schema before it hands out the DB, so a returned object has
// already reached the server. After that, Exec and Query both go through run, which turns
// parameters into text, leases a connection through acquire and executes; they differ in how they
// read the PGresult. The pool and closed_ are shared by the methods, and once Close has run,
// acquire refuses new work.
constexpr int kMaxOpen = 10;
constexpr size_t kMaxIdle = 5;

class PostgresDB : public DB {
 public:
  explicit PostgresDB(std::string dsn)
      : pool_(std::make_shared<pgconn::Pool>(
            pgconn::PoolOptions{.ConnInfo = std::move(dsn), .MaxConns = kMaxOpen, .MaxIdle = kMaxIdle})) {}
  ~PostgresDB() override { Close(); }

  Result<int64_t> Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params) override {
    auto r = run(ctx, sql, params);
    if (!r) return Fail(r.error());
    const char* n = PQcmdTuples(r->get());
    // A statement without a row count, such as DDL, gives an empty PQcmdTuples string, on which
    // std::stoll would throw, so it is read as 0.
    return n[0] == '\0' ? int64_t{0} : std::stoll(n);
  }

  Result<std::vector<Row>> Query(const Context& ctx, const std::string& sql,
                                 const std::vector<Param>& params) override {
    auto r = run(ctx, sql, params);
    if (!r) return Fail(r.error());
    std::vector<Row> rows;
    PGresult* res = r->get();
    int nrows = PQntuples(res), ncols = PQnfields(res);
    for (int i = 0; i < nrows; ++i) {
      Row row(static_cast<size_t>(ncols));
      // A NULL column leaves its optional empty, which lets callers tell it from an empty string.
      for (int j = 0; j < ncols; ++j)
        if (!PQgetisnull(res, i, j))
          row[static_cast<size_t>(j)] = std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Runs several statements without parameters (the schema script).
  Status ExecScript(const Context& ctx, const std::string& script) {
    auto lease = acquire(ctx);
    if (!lease) return Fail(lease.error());
    // The extended protocol takes one statement per call, so a script of several cannot go through
    // run.
    if (auto r = (*lease)->ExecSimple(ctx, script); !r) return Fail(r.error());
    return {};
  }

  void Close() override {
    // Set before the pool closes, so an Acquire that fails because of the close is reported by
    // acquire as closedError() and not as a pool error.
    closed_.store(true);
    pool_->Close();
  }

 private:
  Result<pgconn::Lease> acquire(const Context& ctx) {
    if (closed_.load()) return Fail(closedError());
    auto lease = pool_->Acquire(ctx);
    if (!lease) return Fail(closed_.load() ? closedError() : lease.error());
    return lease;
  }

  Result<pgconn::ResultPtr> run(const Context& ctx, const std::string& sql, const std::vector<Param>& params) {
    // Converted before a connection is leased, so none is held meanwhile: {true, 42, "a"} becomes
    // "true", "42", "a".
    pgconn::Params text(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto* b = std::get_if<bool>(&params[i])) text[i] = *b ? "true" : "false";
      if (auto* n = std::get_if<int64_t>(&params[i])) text[i] = std::to_string(*n);
      if (auto* s = std::get_if<std::string>(&params[i])) text[i] = *s;
    }
    auto lease = acquire(ctx);
    if (!lease) return Fail(lease.error());
    return (*lease)->Exec(ctx, sql, text, false);
  }

  std::shared_ptr<pgconn::Pool> pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<DB>> openPostgres(const std::string& dsn) {
  if (dsn.empty()) return Fail("store.dsn is required when store.driver is postgres");
  char* err = nullptr;
  // Parsing checks only the syntax and connects to nothing. The error text belongs to libpq and is
  // freed with PQfreemem once e is built; err can stay null when libpq runs out of memory, hence
  // the fallback text.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    Error e(err != nullptr ? pgconn::OneLine(err) : "invalid connection string");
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
