// Masked columns cannot be reached through an aggregate's grouping, column, filters or order:
// each attempt is refused before any statement runs, and audited as blocked.
#include <gtest/gtest.h>

#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

class MaskingTest : public testing::ToolHarness {
 protected:
  void SetUp() override {
    VELMO_REQUIRE_POSTGRES(server);
    db_ = std::make_unique<testing::PgScratch>(server);
    ASSERT_TRUE(db_->ok()) << db_->error();
    ASSERT_EQ(db_->loadFixture("tools/shop.sql"), "");
    driver::Registry registry;
    driver::postgres::RegisterDriver(registry);
    auto drv = registry.New({"postgres", db_->dsn()});
    ASSERT_TRUE(drv) << drv.error().message();
    open(std::move(*drv), "tables:\n  customers:\n    expose: true\n    mask_columns: [ssn]\n");
  }

  std::unique_ptr<testing::PgScratch> db_;
};

TEST_F(MaskingTest, AggregatesCannotReachAMaskedColumn) {
  const std::string restricted = "column \"ssn\" is restricted by policy";
  struct Case {
    std::string name, args;
  } cases[] = {
      {"group by", R"({"function":"count","group_by":["ssn"]})"},
      {"group by after a visible column", R"({"function":"count","group_by":["name","ssn"]})"},
      {"aggregate column", R"({"function":"min","column":"ssn"})"},
      {"filter", R"({"function":"count","filters":[{"column":"ssn","op":"ilike","value":"1%"}]})"},
      {"order", R"({"function":"count","group_by":["name"],"order_by":[{"column":"ssn"}]})"},
  };
  for (const auto& c : cases) {
    auto r = call("aggregate_customers", c.args);
    ASSERT_TRUE(r.IsError) << c.name << ": " << (r.StructuredJSON ? *r.StructuredJSON : "");
    EXPECT_EQ(r.Text, std::vector<std::string>{restricted}) << c.name;
    auto es = entries();
    ASSERT_FALSE(es.empty());
    EXPECT_EQ(es.back().Verdict, "blocked") << c.name;
    EXPECT_EQ(es.back().BlockedReason, restricted) << c.name;
  }
  // The same grouping on a visible column runs.
  auto ok = call("aggregate_customers", R"({"function":"count","group_by":["name"]})");
  EXPECT_FALSE(ok.IsError) << ok.Text[0];
}

}  // namespace
}  // namespace velmo
