// A masked column cannot be read or inferred through any part of a read tool: filters of every
// operator, ordering, grouping and aggregates are refused (and audited as blocked) before any
// SQL runs, and no answer ever carries the column.
#include <gtest/gtest.h>

#include "driver/postgres/postgres.h"
#include "support/pgscratch.h"
#include "support/testdb.h"
#include "support/tool_harness.h"

namespace velmo {
namespace {

// Probes the masked column ssn through the search and aggregate tools, then checks that permitted
// reads leave it out. SetUp loads a scratch PostgreSQL database and hands its driver to the
// harness with a policy that exposes only customers. The refused calls have to run first, because
// the audit count is compared with the number of probes made so far.
class MaskedColumnTest : public testing::ToolHarness {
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
    open(std::move(*drv), "tables:\n  customers: {expose: true, mask_columns: [ssn]}\n");
  }

  std::unique_ptr<testing::PgScratch> db_;
};

TEST_F(MaskedColumnTest, EveryWayOfProbingTheColumnIsRefused) {
  const std::string refused = "column \"ssn\" is restricted by policy";
  // Filters count as reads too: by asking "gt 2", then narrowing the range, a caller could work
  // out a value that is never returned. The second grouping case puts ssn after a visible column,
  // so a check of the first entry alone would not pass.
  struct Case {
    std::string what, tool, args;
  } cases[] = {
      {"filter eq", "search_customers", R"({"filters":[{"column":"ssn","op":"eq","value":"111-11-1111"}]})"},
      {"filter ilike prefix", "search_customers", R"({"filters":[{"column":"ssn","op":"ilike","value":"1%"}]})"},
      {"filter gt (bisection)", "search_customers", R"({"filters":[{"column":"ssn","op":"gt","value":"2"}]})"},
      {"filter in", "search_customers", R"({"filters":[{"column":"ssn","op":"in","value":["111-11-1111"]}]})"},
      {"filter is_null", "search_customers", R"({"filters":[{"column":"ssn","op":"is_null"}]})"},
      {"order by", "search_customers", R"({"order_by":[{"column":"ssn"}]})"},
      {"group by", "aggregate_customers", R"({"function":"count","group_by":["ssn"]})"},
      {"group by after a visible column", "aggregate_customers", R"({"function":"count","group_by":["name","ssn"]})"},
      {"min", "aggregate_customers", R"({"function":"min","column":"ssn"})"},
      {"count of column", "aggregate_customers", R"({"function":"count","column":"ssn"})"},
      {"aggregate filter", "aggregate_customers",
       R"({"function":"count","filters":[{"column":"ssn","op":"lt","value":"2"}]})"},
      {"aggregate order by", "aggregate_customers",
       R"({"function":"count","group_by":["name"],"order_by":[{"column":"ssn"}]})"},
  };
  size_t audited = 0;
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.IsError) << c.what;
    ASSERT_EQ(r.Text.size(), 1u) << c.what;
    EXPECT_EQ(r.Text[0], refused) << c.what;
    auto es = entries();
    // The counter rises inside the assertion, so the first probe expects 1 entry and the twelfth
    // expects 12. A probe that wrote none, or two, stops the test here, before back() is taken for
    // its entry.
    ASSERT_EQ(es.size(), ++audited) << c.what;
    EXPECT_EQ(es.back().Verdict, "blocked") << c.what;
    EXPECT_EQ(es.back().BlockedReason, refused) << c.what;
  }
  // What is allowed never shows the column.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"search_customers", "{}"},
           {"get_customers_by_pk", R"({"id":1})"},
           {"aggregate_customers", R"({"function":"count","group_by":["name"]})"}}) {
    auto r = call(tool, args);
    ASSERT_FALSE(r.IsError) << tool << ": " << (r.Text.empty() ? "" : r.Text[0]);
    EXPECT_EQ(r.Text[0].find("ssn"), std::string::npos) << r.Text[0];
    // The value is searched for as well as the name, since it could come out under another key,
    // such as an aggregate's "value".
    EXPECT_EQ(r.Text[0].find("111-11"), std::string::npos) << r.Text[0];
  }
}

}  // namespace
}  // namespace velmo
