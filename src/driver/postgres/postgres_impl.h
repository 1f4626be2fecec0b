// The postgres driver value. Internal to the driver: callers build it through the registry.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/driver.h"

namespace velmo::driver::postgres {

class Pool;

// Tables read by introspection, by name, with their names in catalogue order.
struct TableSet {
  std::unordered_map<std::string, schema::Table> byName;
  std::vector<std::string> order;
};

// Holds the connection pool; every operation borrows a connection for one statement (one
// transaction for Mutate). Safe for concurrent use by any number of threads.
class Postgres final : public Driver {
 public:
  explicit Postgres(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~Postgres() override;

  Result<ResultSet> CallProcedure(const Context& ctx, const query::ProcedureCallPlan& plan) override;
  void Close() override;
  Result<ResultSet> Execute(const Context& ctx, const query::QueryPlan& plan) override;
  Result<schema::SchemaModel> Introspect(const Context& ctx) override;
  Result<MutationResult> Mutate(const Context& ctx, const query::MutationPlan& plan) override;
  std::string_view Name() const override { return "postgres"; }
  size_t ConnectionsInUse() const override;

 private:
  Result<TableSet> loadTables(const Context& ctx);
  Status loadColumns(const Context& ctx, TableSet& tables);
  Status loadPrimaryKeys(const Context& ctx, TableSet& tables);
  Status loadForeignKeys(const Context& ctx, TableSet& tables);
  Result<std::vector<schema::Procedure>> loadProcedures(const Context& ctx);

  std::shared_ptr<Pool> pool_;
};

// The registered factory: parses the DSN, opens the pool and connects once.
Result<std::unique_ptr<Driver>> New(const config::Database& database, const Context& ctx = Context::Background());

// Maps a catalogue data_type text onto the logical types (exact, case-sensitive match).
schema::LogicalType mapLogicalType(std::string_view dataType);

}  // namespace velmo::driver::postgres
