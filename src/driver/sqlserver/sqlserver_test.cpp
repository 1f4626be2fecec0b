// The driver end to end through the real FreeTDS ODBC driver against the fake server.
#include "driver/sqlserver/sqlserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_tds/fake_tds.h"

namespace velmo::driver::sqlserver {
namespace {

using nlohmann::json;
using testing::FakeTDS;

std::unique_ptr<Driver> connect(const FakeTDS& fake) {
  auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn()});
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d ? std::move(*d) : nullptr;
}

// Each parameter of a logged RPC call as "<wire type> <JSON value>".
std::vector<std::string> sentParams(const json& rpc) {
  std::vector<std::string> out;
  for (const auto& p : rpc["params"]) out.push_back(p["type"].get<std::string>() + " " + p["value"].dump());
  return out;
}

TEST(SQLServerExecute, ReadSendsTextDeclarationAndTypedValues) {
  const std::string sql =
      "SELECT [id], [name] FROM [users] WHERE [id] = @p1 AND [name] LIKE @p2 ORDER BY (SELECT NULL) OFFSET @p3 ROWS "
      "FETCH NEXT @p4 ROWS ONLY";
  json answer =
      json::parse(R"({"sets": [{"columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar"}],
                                           "rows": [[7, "Zoë"], [8, null]]}]})");
  answer["match"] = sql;
  FakeTDS fake(json{{"results", json::array({answer})}});
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  query::QueryPlan plan{.Table = "users",
                        .Columns = {"id", "name"},
                        .Filters = {{"id", "eq", query::Value(7)}, {"name", "ilike", query::Value("Z%")}},
                        .Limit = 50};
  auto rs = d->Execute(Context::Background(), plan);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->Columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(rs->Rows.size(), 2u);
  EXPECT_EQ(rs->Rows[0], (std::vector<Cell>{int64_t{7}, std::string("Zoë")}));
  EXPECT_EQ(rs->Rows[1], (std::vector<Cell>{int64_t{8}, Cell()}));

  auto got = fake.statements();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("name", ""), "sp_executesql");
  EXPECT_EQ(sentParams(got[0]),
            (std::vector<std::string>{
                "nvarchar " + json(sql).dump(), R"x(nvarchar "@p1 bigint, @p2 nvarchar(max), @p3 bigint, @p4 bigint")x",
                "intn 7", R"(nvarchar "Z%")", "intn 0",
                "intn 51",  // one row past the plan's limit
            }));
  d->Close();
}

// A script answering each statement text with the given result.
json scriptOf(std::vector<std::pair<std::string, json>> answers) {
  json results = json::array();
  for (auto& [match, answer] : answers) {
    answer["match"] = match;
    results.push_back(answer);
  }
  return json{{"results", results}};
}

TEST(SQLServerExecute, ColumnTypesAndNormalisation) {
  const std::string sql = "SELECT [a] FROM [t] ORDER BY (SELECT NULL) OFFSET @p1 ROWS FETCH NEXT @p2 ROWS ONLY";
  FakeTDS fake(scriptOf({{sql, json::parse(R"({"sets": [{"columns": [
      {"name": "i", "type": "int"}, {"name": "big", "type": "bigint"}, {"name": "flag", "type": "bit"},
      {"name": "f", "type": "float"}, {"name": "amount", "type": "decimal", "precision": 10, "scale": 2},
      {"name": "s", "type": "nvarchar", "length": 0}, {"name": "dt2", "type": "datetime2"},
      {"name": "dto", "type": "datetimeoffset"}, {"name": "d", "type": "date"},
      {"name": "g", "type": "uniqueidentifier"}, {"name": "b16", "type": "binary", "length": 16},
      {"name": "vb", "type": "varbinary"}],
    "rows": [[-5, 9007199254740993, true, 1.5, "-1234.50", "héllo", "2024-01-02T03:04:05.1234567",
              "2024-01-02T03:04:05.12+01:30", "2024-02-29", "00112233445566778899aabbccddeeff",
              "0123456789abcdef0123456789abcdef", "616263"],
             [null, null, false, null, null, null, null, null, null, null, null, null]]}]})")}}));
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  auto rs = d->Execute(Context::Background(), {.Table = "t", .Columns = {"a"}, .Limit = 2});
  d->Close();
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->Rows.size(), 2u);
  const std::vector<Cell> want = {int64_t{-5},
                                  int64_t{9007199254740993},
                                  true,
                                  1.5,
                                  Decimal{"-1234.50"},
                                  std::string("héllo"),
                                  std::string("2024-01-02T03:04:05.1234567Z"),
                                  std::string("2024-01-02T03:04:05.12+01:30"),
                                  std::string("2024-02-29T00:00:00Z"),
                                  std::string("00112233-4455-6677-8899-aabbccddeeff"),
                                  std::string("01234567-89ab-cdef-0123-456789abcdef"),
                                  std::string("abc")};
  ASSERT_EQ(rs->Rows[0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rs->Rows[0][i], want[i]) << rs->Columns[i];
  std::vector<Cell> nulls(want.size(), Cell());
  nulls[2] = false;
  EXPECT_EQ(rs->Rows[1], nulls);
}

TEST(SQLServerMutate, AffectedRowCeilingRollsBack) {
  const std::string sql = "UPDATE [t] SET [deleted_at] = SYSDATETIME() WHERE [id] = @p1";
  struct Case {
    std::string name;
    int64_t maxAffected;
    std::string err;        // empty: success
    std::string lastBatch;  // how the transaction ended
  };
  const Case cases[] = {
      {"over the ceiling", 1, "sqlserver: mutation affected 3 rows, exceeding max_affected_rows 1",
       "ROLLBACK TRANSACTION"},
      {"at the ceiling", 3, "", "COMMIT TRANSACTION"},
      {"no ceiling", 0, "", "COMMIT TRANSACTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTDS fake(scriptOf({{sql, json{{"rowcount", 3}}}}));
    auto d = connect(fake);
    ASSERT_NE(d, nullptr);
    query::MutationPlan plan{.Table = "t",
                             .Op = "soft_delete_by_pk",
                             .Filters = {{"id", "eq", query::Value(4)}},
                             .MaxAffectedRows = c.maxAffected,
                             .SoftDeleteColumn = "deleted_at"};
    auto res = d->Mutate(Context::Background(), plan);
    d->Close();
    if (c.err.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->AffectedRows, 3);
      EXPECT_TRUE(res->Columns.empty());
      EXPECT_TRUE(res->Rows.empty());
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.err);
    }
    auto got = fake.statements();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["text"], "BEGIN TRANSACTION");
    EXPECT_EQ(sentParams(got[1]),
              (std::vector<std::string>{"nvarchar " + json(sql).dump(), R"(nvarchar "@p1 bigint")", "intn 4"}));
    EXPECT_EQ(got[2]["text"], c.lastBatch);
  }
}

TEST(SQLServerMutate, InsertOfEveryValueKindDeclaresItsType) {
  const std::string sql = "INSERT INTO [t] ([a], [b], [c], [d], [e], [f]) VALUES (@p1, @p2, @p3, @p4, @p5, @p6)";
  FakeTDS fake(scriptOf({{sql, json{{"rowcount", 1}}}}));
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  auto when = parseRFC3339("2024-05-01T10:00:00.5+02:00");
  ASSERT_TRUE(when.has_value());
  query::MutationPlan plan{.Table = "t",
                           .Op = "create",
                           .Values = {{"a", query::Value(int64_t{-9})},
                                      {"b", query::Value(2.25)},
                                      {"c", query::Value(true)},
                                      {"d", query::Value("x;y")},
                                      {"e", query::Value(*when)},
                                      {"f", query::Value()}}};
  auto res = d->Mutate(Context::Background(), plan);
  d->Close();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->AffectedRows, 1);
  auto got = fake.statements();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      sentParams(got[1]),
      (std::vector<std::string>{
          "nvarchar " + json(sql).dump(),
          R"x(nvarchar "@p1 bigint, @p2 float, @p3 bit, @p4 nvarchar(max), @p5 datetimeoffset(7), @p6 nvarchar(max)")x",
          "intn -9", "floatn 2.25", "bitn true", R"(nvarchar "x;y")",
          R"(nvarchar "2024-05-01 08:00:00.5000000 +00:00")", "nvarchar null"}));
}

TEST(SQLServerCallProcedure, ExecWithNamedAssignmentsReturnsFirstSet) {
  const std::string sql = "EXEC [add_note] @customer_id = @p1, @body = @p2";
  FakeTDS fake(scriptOf({{sql, json::parse(R"({"sets": [
      {"columns": [{"name": "note_id", "type": "int"}], "rows": [[41]]},
      {"columns": [{"name": "other", "type": "int"}], "rows": [[1], [2]]}]})")}}));
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  query::ProcedureCallPlan plan{"add_note", {{"body", "hi"}, {"customer_id", 7}}, {"customer_id", "body"}};
  auto rs = d->CallProcedure(Context::Background(), plan);
  d->Close();
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ(rs->Columns, (std::vector<std::string>{"note_id"}));
  EXPECT_EQ(rs->Rows, (std::vector<std::vector<Cell>>{{int64_t{41}}}));
  auto got = fake.statements();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sentParams(got[0]),
            (std::vector<std::string>{"nvarchar " + json(sql).dump(), R"x(nvarchar "@p1 bigint, @p2 nvarchar(max)")x",
                                      "intn 7", R"(nvarchar "hi")"}));
}

TEST(SQLServerExecute, ServerErrorIsWrapped) {
  const std::string sql = "SELECT [a] FROM [gone] ORDER BY (SELECT NULL) OFFSET @p1 ROWS FETCH NEXT @p2 ROWS ONLY";
  FakeTDS fake(
      scriptOf({{sql, json::parse(R"({"error": {"number": 208, "message": "Invalid object name 'gone'."}})")}}));
  auto d = connect(fake);
  ASSERT_NE(d, nullptr);
  auto rs = d->Execute(Context::Background(), {.Table = "gone", .Columns = {"a"}, .Limit = 1});
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(rs.error().message().starts_with("sqlserver: executing query: mssql: Invalid object name 'gone'."))
      << rs.error().message();
  // The connection is still good for the next statement.
  EXPECT_TRUE(d->Execute(Context::Background(), {.Table = "t", .Columns = {"a"}, .Limit = 1}).has_value());
  d->Close();
}

// A statement stopped by its context is cancelled on the server (a TDS attention), well before
// the 30 s it would take; the driver's next statement runs normally.
TEST(SQLServerExecute, SlowStatementStopsWhenItsContextEnds) {
  const std::string sql = "SELECT [a] FROM [slow] ORDER BY (SELECT NULL) OFFSET @p1 ROWS FETCH NEXT @p2 ROWS ONLY";
  struct Case {
    std::string name;
    bool cancel;  // cancel after 300 ms; otherwise a deadline of 500 ms
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {"deadline", false, "sqlserver: executing query: context deadline exceeded", ErrorKind::kDeadlineExceeded},
      {"cancel", true, "sqlserver: executing query: context canceled", ErrorKind::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTDS fake(scriptOf({{sql, json{{"delay", 30}}}}));
    auto d = connect(fake);
    ASSERT_NE(d, nullptr);
    auto ctx = c.cancel ? Context::WithCancel(Context::Background())
                        : Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.Cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto rs = d->Execute(ctx, {.Table = "slow", .Columns = {"a"}, .Limit = 1});
    auto elapsed = std::chrono::steady_clock::now() - started;
    canceller.join();
    ASSERT_FALSE(rs.has_value());
    EXPECT_EQ(rs.error().message(), c.err);
    EXPECT_EQ(rs.error().kind(), c.kind);
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the statement was waited out";
    bool attention = false;
    for (auto& item : fake.received()) attention = attention || item["kind"] == "attention";
    EXPECT_TRUE(attention) << "the statement was not cancelled on the server";
    EXPECT_TRUE(d->Execute(Context::Background(), {.Table = "t", .Columns = {"a"}, .Limit = 1}).has_value());
    d->Close();
  }
}

// The connection check at start-up gives up after the DSN's connection timeout, whether the
// server stalls the login or the first statement.
TEST(SQLServerNew, ConnectionCheckHasATimeLimit) {
  struct Case {
    std::string name;
    json script;
  } cases[] = {
      {"login", json{{"stall_login", true}}},
      {"first statement", scriptOf({{"SELECT 1", json{{"delay", 60}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTDS fake(c.script);
    auto started = std::chrono::steady_clock::now();
    auto d = New(config::Database{.Driver = "sqlserver", .DSN = fake.dsn() + "&connection+timeout=2"});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message().starts_with("sqlserver: connecting: ")) << d.error().message();
    EXPECT_LT(elapsed, std::chrono::seconds(15)) << d.error().message();
  }
}

TEST(SQLServerNew, FailuresNeverShowThePassword) {
  struct Case {
    std::string dsn;
    std::string prefix;
  };
  const Case cases[] = {
      {"sqlserver://sa:Sup3rSecret@127.0.0.1:notaport", "sqlserver: opening connection: invalid port"},
      {"sqlserver://sa:Sup3rSecret@127.0.0.1:" + std::to_string(testing::freePort()) + "?connection+timeout=2",
       "sqlserver: connecting: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto d = New(config::Database{.Driver = "sqlserver", .DSN = c.dsn});
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message().starts_with(c.prefix)) << d.error().message();
    EXPECT_EQ(d.error().message().find("Sup3rSecret"), std::string::npos) << d.error().message();
  }
  // A server that cannot be reached is "unavailable" to tool callers.
  auto unreachable = New(config::Database{
      .Driver = "sqlserver",
      .DSN = "sqlserver://sa:pw@127.0.0.1:" + std::to_string(testing::freePort()) + "?connection+timeout=2"});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace velmo::driver::sqlserver
