/*
 * Tests the type mapping and the catalogue reading without a server. FakeCatalog stands in for the
 * connection: introspect calls its function with a statement and an error context, the context
 * selects the canned rows or the failure, and the statement is recorded. One test compares the
 * recorded SQL and the assembled model, including rows that must be dropped. The other makes each
 * query fail in turn and checks the error and where the reading stops.
 */
#include "driver/mysql/introspect.h"

#include <gtest/gtest.h>

#include <map>

namespace velmo::driver::mysql {
namespace {

using schema::LogicalType;

TEST(MapLogicalType, CatalogueNamesInAnyCase) {
  struct Case {
    std::string dataType;
    LogicalType want;
  };
  // The mixed-case rows check the lowering, and the kUnknown rows pin names that have no mapping,
  // so adding one of these to the type table means changing its row here.
  const Case cases[] = {
      {"int", LogicalType::kInteger},        {"INTEGER", LogicalType::kInteger},
      {"tinyint", LogicalType::kInteger},    {"smallint", LogicalType::kInteger},
      {"mediumint", LogicalType::kInteger},  {"bigint", LogicalType::kInteger},
      {"float", LogicalType::kFloat},        {"double", LogicalType::kFloat},
      {"real", LogicalType::kFloat},         {"decimal", LogicalType::kFloat},
      {"numeric", LogicalType::kFloat},      {"bool", LogicalType::kBoolean},
      {"boolean", LogicalType::kBoolean},    {"char", LogicalType::kText},
      {"VARCHAR", LogicalType::kText},       {"text", LogicalType::kText},
      {"tinytext", LogicalType::kText},      {"mediumtext", LogicalType::kText},
      {"longtext", LogicalType::kText},      {"enum", LogicalType::kText},
      {"date", LogicalType::kTimestamp},     {"time", LogicalType::kTimestamp},
      {"datetime", LogicalType::kTimestamp}, {"Timestamp", LogicalType::kTimestamp},
      {"json", LogicalType::kUnknown},       {"blob", LogicalType::kUnknown},
      {"binary", LogicalType::kUnknown},     {"varbinary", LogicalType::kUnknown},
      {"set", LogicalType::kUnknown},        {"year", LogicalType::kUnknown},
      {"bit", LogicalType::kUnknown},        {"int unsigned", LogicalType::kUnknown},
      {"", LogicalType::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(mapLogicalType(c.dataType), c.want) << c.dataType;
}

// Answers the catalogue queries with canned rows and records what was asked.
struct FakeCatalog {
  std::vector<std::string> asked;
  std::map<std::string, ResultSet> answers;  // by error context
  std::string failAt;                        // error context whose query fails

  // The function captures this, so the FakeCatalog must outlive it; the tests read the recorded
  // statements from the same object afterwards.
  CatalogQuery fn() {
    return [this](std::string_view sql, std::string_view errContext) -> Result<ResultSet> {
      // Recorded before the failure check, so a failing query counts as asked.
      asked.emplace_back(sql);
      if (errContext == failAt) return Fail(Error("Error 1045 (28000): denied").Wrap(errContext));
      // operator[] creates an empty ResultSet for a context without an answer, so a forgotten or
      // misspelt key shows up as missing rows, not as an error.
      return answers[std::string(errContext)];
    };
  }
};

ResultSet rows(std::vector<std::vector<Cell>> r) { return ResultSet{{}, std::move(r)}; }

TEST(Introspect, SendsTheCatalogueQueriesAndAssemblesTheModel) {
  FakeCatalog cat;
  cat.answers["mysql: listing tables/views"] =
      rows({{"lines", "", "BASE TABLE"}, {"orders", "all orders", "BASE TABLE"}, {"totals", "VIEW", "VIEW"}});
  // Cells follow the order of the column query's select list. The length of "note" comes as a
  // Decimal and the others as int64_t, so both kinds must be readable. "gone" is not among the
  // listed tables and its rows must be dropped, here and in the key lists below.
  cat.answers["mysql: listing columns"] = rows({
      {"lines", "order_id", "bigint", int64_t{0}, int64_t{0}, ""},
      {"lines", "line_no", "smallint", int64_t{0}, int64_t{0}, ""},
      {"orders", "id", "bigint", int64_t{0}, int64_t{0}, "key"},
      {"orders", "note", "VARCHAR", int64_t{1}, Decimal{"200"}, ""},
      {"gone", "x", "int", int64_t{1}, int64_t{0}, ""},
      {"totals", "sum", "decimal", int64_t{1}, int64_t{0}, ""},
  });
  cat.answers["mysql: listing primary keys"] =
      rows({{"lines", "order_id"}, {"lines", "line_no"}, {"orders", "id"}, {"gone", "x"}});
  // The two fk_b rows form one key with two column pairs. Its target "other" is not a listed
  // table, yet the key must be kept.
  cat.answers["mysql: listing foreign keys"] = rows({
      {"lines", "fk_a", "order_id", "orders", "id"},
      {"lines", "fk_b", "order_id", "other", "oid"},
      {"lines", "fk_b", "line_no", "other", "lno"},
      {"gone", "fk_c", "x", "orders", "id"},
  });
  cat.answers["mysql: listing procedures"] = rows({{"refresh", ""}, {"report", "monthly"}});
  // The row with an empty name and the one for "some_function", which is not a listed procedure,
  // must both be dropped.
  cat.answers["mysql: listing procedure params"] = rows({
      {"report", "p_from", "date"},
      {"report", "", "int"},
      {"report", "p_limit", "int"},
      {"some_function", "x", "int"},
  });

  auto model = introspect(cat.fn());
  ASSERT_TRUE(model.has_value()) << model.error().message();

  // The statements are pinned to the last tab and newline, in the order they are sent. The
  // literals are split differently from those in the implementation, but adjacent literals join
  // into the same text.
  const std::vector<std::string> wantSQL = {
      "\n\t\tSELECT table_name, table_comment, table_type\n\t\tFROM "
      "information_schema.tables\n\t\tWHERE table_schema = "
      "DATABASE() AND table_type IN ('BASE TABLE', 'VIEW')\n\t\tORDER BY table_name",
      "\n\t\tSELECT table_name, column_name, data_type, is_nullable = 'YES', "
      "COALESCE(character_maximum_length, 0), "
      "COALESCE(column_comment, '')\n\t\tFROM information_schema.columns\n\t\tWHERE table_schema = "
      "DATABASE()\n\t\tORDER "
      "BY table_name, ordinal_position",
      "\n\t\tSELECT table_name, column_name\n\t\tFROM "
      "information_schema.key_column_usage\n\t\tWHERE table_schema = "
      "DATABASE() AND constraint_name = 'PRIMARY'\n\t\tORDER BY table_name, ordinal_position",
      "\n\t\tSELECT table_name, constraint_name, column_name, referenced_table_name, "
      "referenced_column_name\n\t\tFROM "
      "information_schema.key_column_usage\n\t\tWHERE table_schema = DATABASE() AND "
      "referenced_table_name IS NOT "
      "NULL\n\t\tORDER BY table_name, constraint_name, ordinal_position",
      "\n\t\tSELECT routine_name, COALESCE(routine_comment, '')\n\t\tFROM "
      "information_schema.routines\n\t\tWHERE "
      "routine_schema = DATABASE() AND routine_type = 'PROCEDURE'\n\t\tORDER BY routine_name",
      "\n\t\tSELECT specific_name, parameter_name, data_type\n\t\tFROM "
      "information_schema.parameters\n\t\tWHERE "
      "specific_schema = DATABASE() AND parameter_mode IN ('IN', 'INOUT')\n\t\tORDER BY "
      "specific_name, ordinal_position",
  };
  EXPECT_EQ(cat.asked, wantSQL);

  // Three, not four: the rows for "gone" must not create a table. ASSERT is used because the
  // indexing below needs the size to be right.
  ASSERT_EQ(model->Tables.size(), 3u);
  const auto& lines = model->Tables[0];
  EXPECT_EQ(lines.Name, "lines");
  // The key columns keep the order of the rows.
  EXPECT_EQ(lines.PrimaryKey, (std::vector<std::string>{"order_id", "line_no"}));
  ASSERT_EQ(lines.ForeignKeys.size(), 2u);
  EXPECT_EQ(lines.ForeignKeys[0].RefTable, "orders");
  EXPECT_EQ(lines.ForeignKeys[1].Columns, (std::vector<std::string>{"order_id", "line_no"}));
  EXPECT_EQ(lines.ForeignKeys[1].RefTable, "other");
  EXPECT_EQ(lines.ForeignKeys[1].RefColumns, (std::vector<std::string>{"oid", "lno"}));

  const auto& orders = model->Tables[1];
  EXPECT_EQ(orders.Comment, "all orders");
  ASSERT_EQ(orders.Columns.size(), 2u);
  EXPECT_EQ(orders.Columns[0].Comment, "key");
  EXPECT_FALSE(orders.Columns[0].Nullable);
  EXPECT_EQ(orders.Columns[1].Type, LogicalType::kText);
  EXPECT_TRUE(orders.Columns[1].Nullable);
  // The Decimal "200" from the canned row arrives as the number 200.
  EXPECT_EQ(orders.Columns[1].MaxLength, 200);

  const auto& totals = model->Tables[2];
  EXPECT_EQ(totals.Kind, schema::RelationKind::kView);
  // The comment column of the view held the text "VIEW", which is passed on unchanged.
  EXPECT_EQ(totals.Comment, "VIEW");
  EXPECT_TRUE(totals.PrimaryKey.empty());
  EXPECT_EQ(totals.Columns[0].Type, LogicalType::kFloat);

  ASSERT_EQ(model->Procedures.size(), 2u);
  EXPECT_EQ(model->Procedures[0].Name, "refresh");
  EXPECT_TRUE(model->Procedures[0].Params.empty());
  EXPECT_EQ(model->Procedures[1].Comment, "monthly");
  ASSERT_EQ(model->Procedures[1].Params.size(), 2u);
  EXPECT_EQ(model->Procedures[1].Params[0].Name, "p_from");
  EXPECT_EQ(model->Procedures[1].Params[0].Type, LogicalType::kTimestamp);
  // The parameter query returns no nullability, and the model is expected to report parameters as
  // nullable.
  EXPECT_TRUE(model->Procedures[1].Params[0].Nullable);
  EXPECT_EQ(model->Procedures[1].Params[1].Name, "p_limit");
}

TEST(Introspect, TheFirstFailingStepEndsIt) {
  // The contexts are listed in the order the queries run, with the parameter query last.
  for (std::string step :
       {"mysql: listing tables/views", "mysql: listing columns", "mysql: listing primary keys",
        "mysql: listing foreign keys", "mysql: listing procedures", "mysql: listing procedure params"}) {
    FakeCatalog cat;
    cat.failAt = step;
    auto model = introspect(cat.fn());
    ASSERT_FALSE(model.has_value());
    // The context may appear only once: the fake has already wrapped its error with it, so a
    // second wrap on the way out would break this match.
    EXPECT_EQ(model.error().message(), step + ": Error 1045 (28000): denied");
    // Compares two booleans: six statements may have been asked only if the sixth is the one that
    // fails. When listing columns fails, the right side is false, so the count must not be 6; the
    // exact number is not checked.
    EXPECT_EQ(cat.asked.size() == 6, step == "mysql: listing procedure params") << step;
  }
}

}  // namespace
}  // namespace velmo::driver::mysql
