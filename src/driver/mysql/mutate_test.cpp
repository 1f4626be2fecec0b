// Mutations and stored-procedure calls against the fixture schema.
#include <gtest/gtest.h>

#include "driver/mysql/mysql_test_support.h"

namespace velmo::driver::mysql {
namespace {

using query::Value;
using Rows = std::vector<std::vector<Cell>>;

// Builds an equality filter for the plans below. Filters in one plan narrow together: order_id 10
// with line_no 2 must hit a single row, while order_id 10 alone hits two.
query::Filter eq(std::string col, Value v) { return {std::move(col), "eq", std::move(v)}; }

// Checks a mutation from two sides: the count that Mutate reports, and the table contents read
// back afterwards with plain SQL. A wrong count with a right table, or the reverse, still fails.
TEST_F(MySQLFixture, MutationsChangeRowsAndReportAffectedCounts) {
  struct Case {
    std::string name;
    // The plan goes to Mutate as it stands, so a field left out of an initializer keeps its
    // default. The last case relies on this for its ceiling.
    query::MutationPlan plan;
    int64_t wantAffected;
    std::string check;  // query whose rows must equal want afterwards
    Rows want;
  };
  // The cases run in order against the same tables, so an earlier one can upset a later one. The
  // create case expects id 4 because the fixture holds customers 1 to 3, and the soft delete case
  // expects exactly one stamped row, so no case before it may stamp another.
  const Case cases[] = {
      {"create; returning columns yield no rows",
       {.Table = "customers",
        .Op = "create",
        .Values = {{"name", Value("Dee")}, {"email", Value()}, {"region", Value("south")}},
        .Returning = {"id", "name"}},
       1,
       "SELECT id, name, email, region FROM customers WHERE name = 'Dee'",
       {{int64_t{4}, std::string("Dee"), Cell(), std::string("south")}}},
      {"update by key",
       {.Table = "customers",
        .Op = "update_by_pk",
        .Values = {{"email", Value("bob@example.com")}},
        .Filters = {eq("id", Value(2))},
        .MaxAffectedRows = 1},
       1,
       "SELECT email FROM customers WHERE id = 2",
       {{std::string("bob@example.com")}}},
      {"update by a composite key",
       {.Table = "order_lines",
        .Op = "update_by_pk",
        .Values = {{"qty", Value(9)}},
        .Filters = {eq("order_id", Value(10)), eq("line_no", Value(2))},
        .MaxAffectedRows = 1},
       1,
       "SELECT line_no, qty FROM order_lines WHERE order_id = 10 ORDER BY line_no",
       {{int64_t{1}, int64_t{2}}, {int64_t{2}, int64_t{9}}}},
      {"soft delete stamps the column",
       {.Table = "customers",
        .Op = "soft_delete_by_pk",
        .Filters = {eq("id", Value(3))},
        .MaxAffectedRows = 1,
        .SoftDeleteColumn = "deleted_at"},
       1,
       "SELECT COUNT(*) FROM customers WHERE deleted_at IS NOT NULL",
       {{int64_t{1}}}},
      {"update of a missing key affects nothing",
       {.Table = "customers",
        .Op = "update_by_pk",
        .Values = {{"name", Value("Zed")}},
        .Filters = {eq("id", Value(99))},
        .MaxAffectedRows = 1},
       0,
       "SELECT COUNT(*) FROM customers WHERE name = 'Zed'",
       {{int64_t{0}}}},
      {"a ceiling of 0 means no ceiling",
       {.Table = "order_lines",
        .Op = "update_by_pk",
        .Values = {{"sku", Value("SKU-9999")}},
        .Filters = {eq("order_id", Value(10))}},
       2,
       "SELECT COUNT(*) FROM order_lines WHERE sku = 'SKU-9999'",
       {{int64_t{2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = driver_->Mutate(Context::Background(), c.plan);
    // A failed result has no value to read, so the test must stop here before the checks below
    // dereference it.
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->AffectedRows, c.wantAffected);
    // The create case asks for id and name back, yet columns and rows stay empty: the driver fills
    // in only the affected count for a mutation.
    EXPECT_TRUE(res->Columns.empty());
    EXPECT_TRUE(res->Rows.empty());
    // The read comes after Mutate has returned, so it sees what the commit left. For the missing
    // key 99 it proves that an update did not turn into an insert: no customer is called Zed.
    EXPECT_EQ(rows(c.check), c.want);
  }
}

// Runs one plan on both sides of its limit. Two matching rows are refused with a ceiling of 1 and
// accepted with a ceiling of 2, so the limit itself is still allowed.
TEST_F(MySQLFixture, AMutationOverItsCeilingIsRolledBack) {
  // Both north customers match: two rows against a ceiling of one.
  query::MutationPlan plan{.Table = "customers",
                           .Op = "update_by_pk",
                           .Values = {{"email", Value(std::string("x@example.com"))}},
                           .Filters = {eq("region", Value("north"))},
                           .MaxAffectedRows = 1};
  auto res = driver_->Mutate(Context::Background(), plan);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "mysql: mutation affected 2 rows, exceeding max_affected_rows 1");
  // The full table is compared, not just a count. Ann (1) and Cid (3) are the two matches and must
  // have their old addresses back, and Bob's NULL shows that the update did not reach beyond its
  // filter.
  EXPECT_EQ(rows("SELECT id, email FROM customers ORDER BY id"), (Rows{{int64_t{1}, std::string("ann@example.com")},
                                                                       {int64_t{2}, Cell()},
                                                                       {int64_t{3}, std::string("cid@example.com")}}));

  // The op is named for a primary key, but the filter is on region, which lets it match two rows.
  // This proves that soft deletes pass through the same ceiling check as updates.
  query::MutationPlan softDelete{.Table = "customers",
                                 .Op = "soft_delete_by_pk",
                                 .Filters = {eq("region", Value("north"))},
                                 .MaxAffectedRows = 1,
                                 .SoftDeleteColumn = "deleted_at"};
  res = driver_->Mutate(Context::Background(), softDelete);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "mysql: mutation affected 2 rows, exceeding max_affected_rows 1");
  // The fixture starts with no stamped customers, so a count of 0 means that neither of the two
  // stamps outlived the rollback.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM customers WHERE deleted_at IS NOT NULL"), (Rows{{int64_t{0}}}));

  // Only the ceiling changes. The update also needs the two refused attempts to have ended their
  // transactions, since one left open could still hold locks on these rows.
  plan.MaxAffectedRows = 2;
  res = driver_->Mutate(Context::Background(), plan);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->AffectedRows, 2);
}

// Covers errors raised by the server, which carry the "mysql: executing mutation" prefix and the
// server's error number, and one raised while the SQL is built, which has no prefix because no
// statement was run.
TEST_F(MySQLFixture, MutationErrorsAreWrappedAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    query::MutationPlan plan;
    // The expected start of the message, not the whole of it. The server adds details of the
    // constraint after the foreign key text.
    std::string want;
  };
  const Case cases[] = {
      {"duplicate key",
       {.Table = "customers", .Op = "create", .Values = {{"id", Value(1)}, {"name", Value("Dup")}}},
       "mysql: executing mutation: Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'"},
      {"foreign key",
       {.Table = "orders",
        .Op = "create",
        .Values = {{"id", Value(50)},
                   {"customer_id", Value(77)},
                   {"amount", Value(1.0)},
                   {"placed_at", Value("2024-01-01 00:00:00")}}},
       "mysql: executing mutation: Error 1452 (23000): Cannot add or update a child row: a foreign "
       "key constraint fails"},
      {"not null",
       {.Table = "customers", .Op = "update_by_pk", .Values = {{"name", Value()}}, .Filters = {eq("id", Value(1))}},
       "mysql: executing mutation: Error 1048 (23000): Column 'name' cannot be null"},
      {"builder error", {.Table = "customers", .Op = "upsert"}, "unsupported mutation op \"upsert\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = driver_->Mutate(Context::Background(), c.plan);
    ASSERT_FALSE(res.has_value());
    // Cuts the message to the length of the expected text before comparing. A message shorter than
    // that is taken whole and so still fails.
    EXPECT_EQ(res.error().message().substr(0, c.want.size()), c.want);
  }
  // The counts are still those of the fixture: the duplicate customer and the order for the
  // unknown customer 77 were not stored. The name check below covers the refused update to NULL.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM customers"), (Rows{{int64_t{3}}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM orders"), (Rows{{int64_t{3}}}));
  EXPECT_EQ(rows("SELECT name FROM customers WHERE id = 1"), (Rows{{std::string("Ann")}}));
}

TEST_F(MySQLFixture, ProcedureCallsReturnTheFirstResultSet) {
  struct Case {
    std::string name;
    // Holds the procedure name, the arguments by name, and the list of parameter names that the
    // arguments are checked against.
    query::ProcedureCallPlan plan;
    std::vector<std::string> wantColumns;
    Rows wantRows;
  };
  const Case cases[] = {
      {"first of two result sets",
       {"customers_in_region", {{"p_region", "north"}, {"p_limit", 5}}, {"p_region", "p_limit"}},
       {"id", "name"},
       {{int64_t{1}, std::string("Ann")}, {int64_t{3}, std::string("Cid")}}},
      {"an empty first result set still names its columns",
       {"customers_in_region", {{"p_region", "east"}, {"p_limit", 5}}, {"p_region", "p_limit"}},
       {"id", "name"},
       {}},
      {"no result set", {"archive_customer", {{"p_id", 2}}, {"p_id"}}, {}, {}},
      {"INOUT values are not returned", {"bump", {{"p_counter", 1}, {"p_step", 2}}, {"p_counter", "p_step"}}, {}, {}},
  };
  // Repeated calls run on pooled connections: each must be left ready for the next statement.
  for (int round = 0; round < 3; ++round) {
    // The order matters across rounds too: a call that yields two result sets is followed by
    // others that may get the same connection. Results left unread there would make the next
    // statement fail.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto rs = driver_->CallProcedure(Context::Background(), c.plan);
      ASSERT_TRUE(rs.has_value()) << rs.error().message();
      EXPECT_EQ(rs->Columns, c.wantColumns);
      EXPECT_EQ(rs->Rows, c.wantRows);
    }
  }
  // The procedure ran three times and leaves one fixed time, so repeating it does no harm to this
  // check. The stored date-time comes back in RFC 3339 form with a Z.
  EXPECT_EQ(rows("SELECT deleted_at FROM customers WHERE id = 2"), (Rows{{std::string("2024-01-01T00:00:00Z")}}));
}

// The first case fails while the call is being built and has no driver prefix. The other two reach
// the server, which names the procedure together with its database, so the expected text needs the
// scratch database's name.
TEST_F(MySQLFixture, ProcedureCallErrors) {
  struct Case {
    std::string name;
    query::ProcedureCallPlan plan;
    std::string want;
  };
  // The last case follows from how OUT parameters are treated: last_order takes two parameters,
  // but introspection lists only p_customer, so a call built from that list passes one argument
  // where the server expects two.
  const Case cases[] = {
      {"parameter missing from the call",
       {"archive_customer", {}, {"p_id"}},
       "procedure \"archive_customer\" missing required parameter \"p_id\""},
      {"unknown procedure",
       {"nope", {}, {}},
       "mysql: executing query: Error 1305 (42000): PROCEDURE " + scratch_->Name() + ".nope does not exist"},
      {"wrong number of arguments",
       {"last_order", {{"p_customer", 1}}, {"p_customer"}},
       "mysql: executing query: Error 1318 (42000): Incorrect number of arguments for PROCEDURE " + scratch_->Name() +
           ".last_order; expected 2, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = driver_->CallProcedure(Context::Background(), c.plan);
    ASSERT_FALSE(rs.has_value());
    EXPECT_EQ(rs.error().message(), c.want);
  }
}

}  // namespace
}  // namespace velmo::driver::mysql
