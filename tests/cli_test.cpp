// Drives the built binary: dispatch, banner, version, flag errors, config failures, and the
// schema listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common.h"
#include "introspect.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velmo {
namespace {

using testing::runProcess;

std::string banner() { return std::string(cmd::usageBanner()) + "\n"; }

TEST(Dispatch, BannerHelpVersionAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", banner()},
      {{"help"}, 0, "", banner()},
      {{"-h"}, 0, "", banner()},
      {{"--help"}, 0, "", banner()},
      {{"version"}, 0, "v1.0.0\n", ""},
      {{"version", "extra", "--x"}, 0, "v1.0.0\n", ""},
      {{"-help"}, 1, "", "unknown command \"-help\"\n\n" + banner()},
      {{"--version"}, 1, "", "unknown command \"--version\"\n\n" + banner()},
      {{"Serve"}, 1, "", "unknown command \"Serve\"\n\n" + banner()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELMO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitStatus, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Dispatch, BannerText) {
  std::string b = banner();
  EXPECT_EQ(b.substr(0, b.find('\n')), "velmo - Velmo MCP Quarn: governed tools for production sources");
  EXPECT_NE(b.find("admin database (see config.yaml's store: section) \u2014 never in config.yaml\n"),
            std::string::npos);
  EXPECT_NE(b.find("\n  velmo version                         Print the installed release version\n"),
            std::string::npos);
  EXPECT_TRUE(b.ends_with("\nreloads policy/roles/identities from the store without a restart.\n"));
}

TEST(Introspect, FlagErrorsAndHelp) {
  auto bad = runProcess({VELMO_BIN, "introspect", "--bogus"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage of introspect:"), std::string::npos);

  auto help = runProcess({VELMO_BIN, "introspect", "-h"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "Usage of introspect:\n  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n");
}

TEST(Introspect, ConfigFailuresAreFatal) {
  testing::TempDir dir;
  auto invalid = dir.write("invalid.yaml", "store: {driver: sqlite, path: a.db}\n");
  auto misspelled = dir.write("misspelled.yaml", "stor: {}\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--config", dir.path() + "/missing.yaml"},
       "error: reading config file \"" + dir.path() + "/missing.yaml\": open " + dir.path() +
           "/missing.yaml: no such file or directory\n"},
      {{"--config=" + invalid},
       "error: invalid config \"" + invalid + "\": connectors must configure at least one connector\n"},
      {{"-config", misspelled}, "error: parsing config file \"" + misspelled + "\": line 1: unknown key \"stor\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELMO_BIN, "introspect"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The default path is config.yaml in the working directory.
  auto def = runProcess({VELMO_BIN, "introspect"}, {}, dir.path());
  EXPECT_EQ(def.exitStatus, 1);
  EXPECT_EQ(def.err, "error: reading config file \"config.yaml\": open config.yaml: no such file or directory\n");
}

TEST(PrintSchema, Listing) {
  using schema::LogicalType;
  schema::SchemaModel m;
  schema::Table lines{"order_lines", "Line items", schema::RelationKind::kTable, {}, {"order_id", "line_no"}, {}};
  lines.Columns = {{"order_id", "", LogicalType::kInteger, false, 0},
                   {"line_no", "", LogicalType::kInteger, false, 0},
                   {"a_really_long_column_name", "free text", LogicalType::kText, true, 40}};
  lines.ForeignKeys = {{{"order_id"}, "orders", {"id"}}};
  schema::Table view{"recent", "", schema::RelationKind::kView, {{"ts", "", LogicalType::kTimestamp, true, 0}}, {}, {}};
  m.Tables = {lines, view};
  std::ostringstream out;
  cmd::printSchema(out, m);
  EXPECT_EQ(out.str(),
            "Table: order_lines\n"
            "  Comment: Line items\n"
            "  Columns:\n"
            "    - order_id             integer    not null  [PK]\n"
            "    - line_no              integer    not null  [PK]\n"
            "    - a_really_long_column_name text       nullable   // free text\n"
            "  Primary Key: [order_id line_no]\n"
            "  Foreign Keys:\n"
            "    - [order_id] -> orders([id])\n"
            "\n"
            "Table: recent\n"
            "  Columns:\n"
            "    - ts                   timestamp  nullable \n"
            "  Foreign Keys: (none)\n");
}

TEST(PrintSchema, OnlyProceduresMeansNoTables) {
  schema::SchemaModel m;
  m.Procedures.push_back({"refresh", "", {}});
  std::ostringstream out;
  cmd::printSchema(out, m);
  EXPECT_EQ(out.str(), "no tables found in schema \"public\"\n");
}

TEST(EncodeJSON, EscapesHTMLCharacters) {
  nlohmann::ordered_json v = {{"b", "<a & b>"}, {"a", 1}};
  EXPECT_EQ(cmd::encodeJSONIndented(v), "{\n  \"b\": \"\\u003ca \\u0026 b\\u003e\",\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace velmo
