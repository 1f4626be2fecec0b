/*
 * Tests the driver registry, the schema model's lookups and RowKeys without a database. The
 * registry tests use lambdas as factories that either build a stub driver or fail with a marker
 * text, so the outcome shows which factory ran and what it was given.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

namespace velmo::driver {
namespace {

// Its database operations succeed with empty results. It keeps the DSN it was built with, which
// lets a test see that the configuration reached the factory.
class FakeDriver : public Driver {
 public:
  explicit FakeDriver(std::string dsn) : dsn_(std::move(dsn)) {}
  Result<ResultSet> Execute(const Context&, const query::QueryPlan&) override { return ResultSet{}; }
  Result<MutationResult> Mutate(const Context&, const query::MutationPlan&) override { return MutationResult{}; }
  Result<ResultSet> CallProcedure(const Context&, const query::ProcedureCallPlan&) override { return ResultSet{}; }
  Result<schema::SchemaModel> Introspect(const Context&) override { return schema::SchemaModel{}; }
  void Close() override {}
  std::string_view Name() const override { return "postgres"; }
  size_t ConnectionsInUse() const override { return 0; }
  std::string dsn_;
};

TEST(Registry, LooksUpExactNames) {
  Registry r;
  r.Register("postgres", [](const config::Database& db, const Context&) -> Result<std::unique_ptr<Driver>> {
    return std::make_unique<FakeDriver>(db.DSN);
  });
  auto ok = r.New({"postgres", "dsn-1"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<FakeDriver&>(**ok).dsn_, "dsn-1");

  // The name differs from the registered one only in case, and the error must quote it as
  // requested.
  auto bad = r.New({"Postgres", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no driver registered for \"Postgres\"");
}

TEST(Registry, LaterRegistrationReplaces) {
  Registry r;
  r.Register("mysql",
             [](const config::Database&, const Context&) -> Result<std::unique_ptr<Driver>> { return Fail("first"); });
  r.Register("mysql",
             [](const config::Database&, const Context&) -> Result<std::unique_ptr<Driver>> { return Fail("second"); });
  // Both factories fail on purpose: the message tells which one was kept.
  EXPECT_EQ(r.New({"mysql", ""}).error().message(), "second");
}

TEST(SchemaModel, LookupsAreExactAndReturnFirst) {
  schema::SchemaModel m;
  // Two tables share a name, and their comments tell them apart, so the lookup below can prove
  // that the earlier one is returned.
  m.Tables.push_back({"orders", "first", schema::RelationKind::kTable, {{"id", "", schema::LogicalType::kInteger}}});
  m.Tables.push_back({"orders", "second"});
  m.Procedures.push_back({"refresh", "", {}});
  EXPECT_EQ(m.FindTable("Orders"), nullptr);
  ASSERT_NE(m.FindTable("orders"), nullptr);
  EXPECT_EQ(m.FindTable("orders")->Comment, "first");
  EXPECT_EQ(m.FindTable("orders"), &m.Tables[0]);  // no copy
  EXPECT_NE(m.Tables[0].FindColumn("id"), nullptr);
  EXPECT_EQ(m.Tables[0].FindColumn("ID"), nullptr);
  EXPECT_NE(m.FindProcedure("refresh"), nullptr);
  EXPECT_EQ(m.FindProcedure("Refresh"), nullptr);
}

TEST(RowKeys, SortedByBytesLastDuplicateWins) {
  // In byte order "B" (0x42) comes before "a" (0x61). The name "a" stands at 1 and 3, and index 3
  // is kept.
  auto keys = RowKeys({"b", "a", "B", "a"});
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], (std::pair<std::string, size_t>{"B", 2}));
  EXPECT_EQ(keys[1], (std::pair<std::string, size_t>{"a", 3}));
  EXPECT_EQ(keys[2], (std::pair<std::string, size_t>{"b", 0}));
}

}  // namespace
}  // namespace velmo::driver
