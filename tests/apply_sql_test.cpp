// `velmo apply-sql`: batch splitting and the marker check directly, and the command end to end
// against MariaDB and the fake SQL Server.
#include "apply_sql.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/config.h"
#include "driver/mysql/mysql.h"
#include "fake_tds/fake_tds.h"
#include "support/myscratch.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testdb.h"

namespace velmo::cmd {
namespace {

using nlohmann::json;

// Batches come back without the line break before a separator or at the end of the text. Line
// breaks inside a batch become a plain \n, while leading blanks on a line are kept. GO followed by
// a count or a comment is not a separator, so it stays in the batch and goes to the server.
TEST(SplitSQLBatches, SeparatorsAndLineEnds) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GO in any case, blanks around it",
       "CREATE TABLE a (x int)\nGO\nINSERT INTO a VALUES (1)\ngo\nSELECT 1\n  gO \t\nSELECT 2;\n",
       {"CREATE TABLE a (x int)", "INSERT INTO a VALUES (1)", "SELECT 1", "SELECT 2;"}},
      {"CRLF line ends split the same way",
       "SELECT 1\r\nGO\r\nSELECT 2\r\n  SELECT 3\r\n",
       {"SELECT 1", "SELECT 2\n  SELECT 3"}},
      {"a separator with more on the line stays SQL",
       "SELECT 1\nGO 3\nGO -- done\nGOTO x\n",
       {"SELECT 1\nGO 3\nGO -- done\nGOTO x"}},
      {"only separators and blanks give no batch", "GO\n\n  go\n\r\nGO", {}},
      {"no trailing newline and no trailing GO", "SELECT 1\nGO\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitSQLBatches(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitSQLBatches, OverlongLineIsRejected) {
  // A line of exactly kMaxSQLLine bytes is the longest that passes. It ends in \r\n here, which
  // shows that the line end does not count towards the limit.
  std::string ok(kMaxSQLLine, 'x');
  auto fits = splitSQLBatches("SELECT 1\n" + ok + "\r\nGO\n");
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  auto got = splitSQLBatches("SELECT 1\nGO\n" + ok + "x\nSELECT 2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "line 3 is longer than 65536 bytes");
}

// Inside a bracketed SQL Server name only the closing bracket ends the name, so it alone is
// doubled and the opening one is left as it is.
TEST(QuoteSQLServerIdent, DoublesClosingBrackets) {
  EXPECT_EQ(quoteSQLServerIdent("app"), "[app]");
  EXPECT_EQ(quoteSQLServerIdent("we]ird[db"), "[we]]ird[db]");
}

TEST(MarkerTableExists, AsksForTheDatabaseThenItsTable) {
  using driver::Cell;
  struct Case {
    std::string name;
    Cell dbID;
    std::optional<Cell> count;  // absent: the second query must not run
    bool want;
  };
  const Case cases[] = {
      {"no such database", Cell(), std::nullopt, false},
      {"database without the table", Cell(int64_t{7}), Cell(int64_t{0}), false},
      {"table present", Cell(int64_t{7}), Cell(int64_t{1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::vector<query::Value>>> asked;
    // Stands in for the connection: it records each statement with its arguments, then answers
    // from the case. The record is added first, so a size of 1 means the first query, which gets
    // dbID, and a later one gets count.
    auto q = [&](std::string_view sql, const std::vector<query::Value>& args) -> Result<driver::ResultSet> {
      asked.emplace_back(std::string(sql), args);
      driver::ResultSet rs{{""}, {{asked.size() == 1 ? c.dbID : c.count.value_or(Cell())}}};
      return rs;
    };
    auto got = markerTableExists(q, "my]db", "schema_version");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // A null database id must end the check after one query, because the second one names that
    // database and could not run without it.
    ASSERT_EQ(asked.size(), c.count ? 2u : 1u);
    EXPECT_EQ(asked[0].first, "SELECT DB_ID(@p1)");
    EXPECT_EQ(asked[0].second, std::vector<query::Value>{query::Value("my]db")});
    if (c.count) {
      // The same name takes two forms. As a parameter it is passed unchanged, my]db, but as part
      // of the statement it has to be a quoted identifier, [my]]db]. The table name is a plain
      // value in both respects and stays a parameter.
      EXPECT_EQ(asked[1].first, "SELECT COUNT(1) FROM [my]]db].INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = @p1");
      EXPECT_EQ(asked[1].second, std::vector<query::Value>{query::Value("schema_version")});
    }
  }
}

// Runs the built binary as a child process, so the tests see what a user sees: the exit status and
// the text on the output streams.
testing::ProcessResult applySQL(const std::vector<std::string>& flags) {
  std::vector<std::string> argv{VELMO_BIN, "apply-sql"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return testing::runProcess(argv);
}

// A missing required flag exits with 2, unlike failures while connecting or executing, which exit
// with 1. Here only --dsn is missing, yet the help for --file is printed too.
TEST(ApplySQLCommand, RequiredFlagsMissingExitsTwo) {
  auto r = applySQL({"--driver", "mysql", "--file", "x.sql"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("database DSN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SQL file to execute; SQL Server GO batch separators are supported"), std::string::npos);
}

TEST(ApplySQLCommand, UnknownDriverAndMalformedDSN) {
  testing::TempDir dir;
  std::string file = dir.write("s.sql", "SELECT 1\n");
  auto r = applySQL({"--driver", "oracle", "--dsn", "x", "--file", file});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "error: opening oracle connection: unsupported driver \"oracle\" (want \"mysql\" or \"sqlserver\")\n");
  // The whole of stderr is compared, which also pins down that the password from the DSN does not
  // appear in the message.
  r = applySQL({"--driver", "sqlserver", "--dsn", "sqlserver://sa:Secr3t@h:x", "--file", file});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: opening sqlserver connection: sqlserver: opening connection: invalid port \"x\"\n");
}

// Tables of a MariaDB database, through the mysql driver.
std::vector<std::string> mysqlTables(const std::string& dsn) {
  auto d = driver::mysql::New(config::Database{.Driver = "mysql", .DSN = dsn});
  // EXPECT is used because ASSERT macros return without a value and cannot stand in a function
  // that returns one. The early return below then keeps the empty result from being dereferenced.
  EXPECT_TRUE(d.has_value()) << d.error().message();
  if (!d) return {};
  auto model = (*d)->Introspect(Context::Background());
  (*d)->Close();
  std::vector<std::string> out;
  // If introspection fails the list stays empty and no failure is recorded here, so the caller
  // notices it only by comparing against the tables it expects.
  if (model)
    for (auto& t : model->Tables) out.push_back(t.Name);
  return out;
}

TEST(ApplySQLCommand, MySQLRunsBatchesInOrderOnOneConnection) {
  VELMO_REQUIRE_MYSQL(serverDSN);
  auto scratch = testing::MyScratch::Create(serverDSN);
  ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
  testing::TempDir dir;
  // The temporary table lives only on the connection that made it, so batch 3 proves that
  // every batch ran on the same one.
  std::string file = dir.write("init.sql",
                               "CREATE TABLE a (x int);\r\nCREATE TEMPORARY TABLE tmp (y int)\r\ngo\r\n"
                               "INSERT INTO tmp VALUES (1)\n  GO  \nCREATE TABLE b AS SELECT y FROM tmp\nGO\n");
  // The skip flags are passed on the first run too, when table a does not exist yet, so this run
  // by itself says nothing about whether they are honoured.
  auto r = applySQL({"--driver", "mysql", "--dsn", (*scratch)->DSN(), "--file", file, "--skip-if-database",
                     (*scratch)->Name(), "--skip-if-table", "a"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("INFO sql file applied driver=mysql file=" + file), std::string::npos) << r.err;
  // tmp is missing from the list because a temporary table goes away with its session, while b,
  // filled from it, remains.
  EXPECT_EQ(mysqlTables((*scratch)->DSN()), (std::vector<std::string>{"a", "b"}));

  // Run again: the skip flags have no effect for mysql, so the script runs and fails at its
  // first batch because the table exists.
  r = applySQL({"--driver", "mysql", "--dsn", (*scratch)->DSN(), "--file", file, "--skip-if-database",
                (*scratch)->Name(), "--skip-if-table", "a"});
  EXPECT_EQ(r.exitStatus, 1);
  // Batch numbers start at 1. Only the start of the message is compared, since the rest is the
  // server's own wording.
  EXPECT_TRUE(r.err.starts_with("error: executing SQL batch 1 from " + file + ": ")) << r.err;
}

TEST(ApplySQLCommand, MySQLFailureInBatchThreeKeepsTheFirstTwo) {
  VELMO_REQUIRE_MYSQL(serverDSN);
  auto scratch = testing::MyScratch::Create(serverDSN);
  ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
  testing::TempDir dir;
  // GO 3 does not separate, so the third batch is the CREATE TABLE c statement followed by that
  // line, and the server rejects it as a syntax error, 1064. Tables a and b stay because nothing
  // undoes earlier batches, and d is not reached because the run stops at the failure.
  std::string file = dir.write("init.sql",
                               "CREATE TABLE a (x int)\nGO\nCREATE TABLE b (x int)\nGO\nCREATE TABLE c (x int)\nGO 3\n"
                               "GO\nCREATE TABLE d (x int)\n");
  auto r = applySQL({"--driver", "mysql", "--dsn", (*scratch)->DSN(), "--file", file});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.starts_with("error: executing SQL batch 3 from " + file + ": Error 1064")) << r.err;
  EXPECT_EQ(mysqlTables((*scratch)->DSN()), (std::vector<std::string>{"a", "b"}));
}

TEST(ApplySQLCommand, SQLServerBatchesOnOneConnection) {
  // The raw string needs the x delimiter: the JSON contains a parenthesis followed directly by a
  // quote, after "id int", which would end an undelimited raw string early.
  testing::FakeTDS fake(json::parse(R"x({"results": [
      {"match": "CREATE TABLE x (id int)", "rowcount": 0},
      {"match": "bad batch", "error": {"number": 102, "message": "Incorrect syntax near 'bad'."}}]})x"));
  testing::TempDir dir;
  std::string file = dir.write("init.sql", "USE app\nGO\nCREATE TABLE x (id int)\ngo\r\nINSERT INTO x VALUES (1)\n");
  auto r = applySQL({"--driver", "sqlserver", "--dsn", fake.dsn(), "--file", file});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("INFO sql file applied driver=sqlserver file=" + file), std::string::npos) << r.err;
  std::vector<std::string> batches;
  int logins = 0;
  for (auto& item : fake.received()) {
    if (item["kind"] == "login") ++logins;
    // The file holds no SELECT 1, so a batch with that text does not come from the script and is
    // left out of the comparison.
    if (item["kind"] == "batch" && item["text"] != "SELECT 1") batches.push_back(item["text"]);
  }
  // A single login means that all three batches used one connection, which USE app depends on, as
  // it changes the database for its own session only. The count has to be taken before the next
  // run, which logs in to the same fake server.
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(batches, (std::vector<std::string>{"USE app", "CREATE TABLE x (id int)", "INSERT INTO x VALUES (1)"}));

  file = dir.write("bad.sql", "SELECT 1\nGO\nbad batch\nGO\nSELECT 3\n");
  r = applySQL({"--driver", "sqlserver", "--dsn", fake.dsn(), "--file", file});
  EXPECT_EQ(r.exitStatus, 1);
  // The number 102 and the message are the ones scripted for "bad batch" above, passed through
  // with the batch number and file put in front.
  EXPECT_TRUE(r.err.starts_with("error: executing SQL batch 2 from " + file +
                                ": mssql: Incorrect syntax near 'bad'. (error 102"))
      << r.err;
}

// The first case answers the id query with 5 and the count query with 1, so the script is skipped.
// The second answers the id query with null, which counts as no marker, so the script runs. Both
// exit with 0.
TEST(ApplySQLCommand, SQLServerMarkerSkipsTheScript) {
  struct Case {
    std::string name;
    json script;
    bool skipped;
  };
  const Case cases[] = {
      {"marker table present", json::parse(R"x({"results": [
          {"match": "SELECT DB_ID(@p1)", "sets": [{"columns": [{"name": "", "type": "int"}], "rows": [[5]]}]},
          {"match": "SELECT COUNT(1) FROM [app]]x].INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = @p1",
           "sets": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]}]})x"),
       true},
      {"no such database", json::parse(R"x({"results": [
          {"match": "SELECT DB_ID(@p1)", "sets": [{"columns": [{"name": "", "type": "int"}], "rows": [[null]]}]}]})x"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTDS fake(c.script);
    testing::TempDir dir;
    std::string file = dir.write("init.sql", "CREATE TABLE marker (id int)\n");
    auto r = applySQL({"--driver", "sqlserver", "--dsn", fake.dsn(), "--file", file, "--skip-if-database", "app]x",
                       "--skip-if-table", "marker"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    bool ran = false;
    json markerQuery;
    for (auto& item : fake.statements()) {
      // The script arrives as a plain batch and the parameterised marker queries arrive as rpc
      // calls. Only the first rpc is kept, which is the one asking for the database id.
      if (item["kind"] == "batch" && item["text"] == "CREATE TABLE marker (id int)") ran = true;
      if (item["kind"] == "rpc" && markerQuery.is_null()) markerQuery = item;
    }
    EXPECT_EQ(ran, !c.skipped);
    // This holds for both cases. Without it, the case that is not skipped would also pass if the
    // command ignored the flags and never asked.
    ASSERT_FALSE(markerQuery.is_null());
    EXPECT_EQ(markerQuery["params"][2]["value"], "app]x");
    if (c.skipped) {
      EXPECT_NE(r.err.find("INFO sql file skipped; marker table already exists driver=sqlserver database=app]x "
                           "table=marker"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(ApplySQLCommand, WaitsForTheDatabaseToAnswer) {
  int port = testing::freePort();
  testing::TempDir dir;
  std::string file = dir.write("init.sql", "CREATE TABLE late (id int)\n");
  // The optional lives outside the thread, so the server created inside it outlasts the thread and
  // can be questioned afterwards.
  std::optional<testing::FakeTDS> fake;
  std::thread starter([&] {
    // Nothing listens on the port for the first three seconds, so the command's early attempts to
    // connect fail and it has to keep trying.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fake.emplace(json{{"results", json::array()}}, port);
  });
  auto r = applySQL({"--driver", "sqlserver", "--dsn",
                     "sqlserver://tester:pw@127.0.0.1:" + std::to_string(port) + "?database=app", "--file", file});
  // The join must come before fake is read, since the other thread writes it. It also has to
  // happen on every path, because destroying a thread that is still joinable ends the program.
  starter.join();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  bool ran = false;
  for (auto& item : fake->statements()) ran = ran || item["text"] == "CREATE TABLE late (id int)";
  EXPECT_TRUE(ran);
}

// The first batch is valid on its own, yet it must not reach the server: the whole file is read
// and split before any batch is sent, so a bad line further down cannot leave the script half
// applied.
TEST(ApplySQLCommand, OverlongLineRunsNothing) {
  testing::FakeTDS fake(json{{"results", json::array()}});
  testing::TempDir dir;
  std::string file = dir.write("init.sql", "SELECT 1\nGO\n" + std::string(kMaxSQLLine + 1, 'x') + "\n");
  auto r = applySQL({"--driver", "sqlserver", "--dsn", fake.dsn(), "--file", file});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "error: reading SQL file \"" + file + "\": line 3 is longer than 65536 bytes\n");
  EXPECT_TRUE(fake.statements().empty());
}

}  // namespace
}  // namespace velmo::cmd
