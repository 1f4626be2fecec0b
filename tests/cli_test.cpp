// Drives the built binary: dispatch, banner, version, flag errors, config failures, and the
// schema listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "common.h"
#include "introspect.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velmo {
namespace {

using testing::runProcess;

// The expected text comes from cmd::usageBanner() itself, so the dispatch cases check which stream
// gets it and the newline added at its end. The wording has its own checks in
// BannerListsEveryCommandInAlignedColumns.
std::string banner() { return std::string(cmd::usageBanner()) + "\n"; }

// runProcess takes a whole argument vector with the program first, so the binary goes in front of
// the words under test.
std::vector<std::string> withBinary(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VELMO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Asked-for help goes to standard output with status 0, while the same banner after no words or an
// unknown word is an error on standard error with status 1. "--verbose" and "Serve" pin the match
// as exact and case-sensitive, and the "extra" case shows that words after version are ignored.
TEST(Dispatch, BannerHelpVersionAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", banner()},
      {{"help"}, 0, banner(), ""},
      {{"-h"}, 0, banner(), ""},
      {{"--help"}, 0, banner(), ""},
      {{"-help"}, 0, banner(), ""},
      {{"version"}, 0, "v1.0.0\n", ""},
      {{"--version"}, 0, "v1.0.0\n", ""},
      {{"version", "extra", "--x"}, 0, "v1.0.0\n", ""},
      {{"--verbose"}, 1, "", "unknown command \"--verbose\"\n\n" + banner()},
      {{"Serve"}, 1, "", "unknown command \"Serve\"\n\n" + banner()},
  };
  for (const auto& c : cases) {
    auto r = runProcess(withBinary(c.args));
    // The first case has no words, so args[0] would read past the end of an empty vector.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exitStatus, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// Asked-for help goes to standard output with status 0, for the command groups and for every
// flag set; a group called with nothing prints the same text as an error.
TEST(Dispatch, HelpOfCommandGroupsAndFlagSets) {
  // The nested check after the loop uses groups[0], so auth has to stay first.
  struct Group {
    std::string word;
    std::string usage;
  } groups[] = {
      {"auth", std::string(cmd::authUsage()) + "\n"},
      {"policy", std::string(cmd::policyUsage()) + "\n"},
      {"agent", std::string(cmd::agentUsage()) + "\n"},
  };
  for (const auto& g : groups) {
    for (std::string ask : {"--help", "-h", "help"}) {
      auto r = runProcess({VELMO_BIN, g.word, ask});
      EXPECT_EQ(r.exitStatus, 0) << g.word << " " << ask;
      EXPECT_EQ(r.out, g.usage) << g.word << " " << ask;
      EXPECT_EQ(r.err, "") << g.word << " " << ask;
    }
    auto alone = runProcess({VELMO_BIN, g.word});
    EXPECT_EQ(alone.exitStatus, 1) << g.word;
    EXPECT_EQ(alone.out, "") << g.word;
    EXPECT_EQ(alone.err, g.usage) << g.word;
  }
  // Asking for help below a nested word prints the usage of the whole group, not one for role
  // alone.
  auto nested = runProcess({VELMO_BIN, "auth", "role", "--help"});
  EXPECT_EQ(nested.exitStatus, 0);
  EXPECT_EQ(nested.out, groups[0].usage);

  for (const auto& words : std::vector<std::vector<std::string>>{
           {"serve", "--help"}, {"collector", "-h"}, {"apply-sql", "--help"}, {"agent", "start", "--help"}}) {
    auto r = runProcess(withBinary(words));
    EXPECT_EQ(r.exitStatus, 0) << words[0];
    // Only the beginning is compared, and only with the first word, so for "agent start" this
    // requires "Usage of agent" and accepts whatever follows.
    EXPECT_TRUE(r.out.starts_with("Usage of " + words[0])) << r.out;
    EXPECT_EQ(r.err, "") << words[0];
  }
}

// Counts code points instead of bytes by skipping UTF-8 continuation bytes, whose top two bits are
// 10. The dash U+2014 is the bytes E2 80 94: the first one counts, the other two do not, so it
// adds 1 to the width.
size_t displayWidth(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Dispatch, BannerListsEveryCommandInAlignedColumns) {
  std::string b = banner();
  EXPECT_EQ(b.substr(0, b.find('\n')), "velmo - Velmo MCP Quarn: governed tools for production sources");
  size_t at = b.find("\nCommands:\n");
  ASSERT_NE(at, std::string::npos) << b;
  // "\nCommands:\n" is 11 characters long, so the stream starts at the first row of the table.
  std::istringstream rows(b.substr(at + 11));
  std::string row;
  size_t column = 0;
  // Rows are read in step with cmd::Commands(), so the banner has to list the commands in that
  // same order, one line each.
  for (const auto& c : cmd::Commands()) {
    ASSERT_TRUE(std::getline(rows, row)) << c.word;
    EXPECT_TRUE(row.starts_with("  " + std::string(c.word) + " ")) << row;
    EXPECT_TRUE(row.ends_with(c.description)) << row;
    EXPECT_FALSE(c.description.empty()) << c.word;
    // The row was just checked to end with the description, so the difference in length is the
    // column where it starts. The first row sets the column and the later ones must agree with it.
    size_t descAt = row.size() - c.description.size();
    if (column == 0) column = descAt;
    EXPECT_EQ(descAt, column) << row;
  }
  // A blank line has to follow the last command, so a row in the banner without an entry in
  // cmd::Commands() fails here.
  ASSERT_TRUE(std::getline(rows, row));
  EXPECT_EQ(row, "") << "a line after the table of commands";
  std::istringstream lines(b);
  while (std::getline(lines, row)) EXPECT_LE(displayWidth(row), 80u) << row;
  EXPECT_NE(b.find("admin database (see config.yaml's store: section) \u2014 never in config.yaml\n"),
            std::string::npos);
  // Roles, grants, identities and keys apply live; SIGHUP is only for connector policy.
  std::string flat = b;
  // The banner is wrapped, so newlines become spaces before a sentence is cut out that may run
  // over several lines.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  size_t sighup = flat.find("SIGHUP");
  ASSERT_NE(sighup, std::string::npos);
  // The sentence runs from behind the last ". " before SIGHUP up to the next period. Searching for
  // "identit" covers both identity and identities.
  std::string sentence = flat.substr(flat.rfind(". ", sighup) + 2);
  sentence = sentence.substr(0, sentence.find('.'));
  EXPECT_EQ(sentence.find("role"), std::string::npos) << sentence;
  EXPECT_EQ(sentence.find("identit"), std::string::npos) << sentence;
}

// Flags may follow the positional arguments, and "--" lets a name that looks like a flag through.
TEST(Dispatch, FlagsAfterPositionalArguments) {
  // The role commands are expected to succeed with no database set up at the connector's address,
  // so they have to work from the SQLite store alone.
  testing::TempDir dir;
  auto cfg = dir.write("config.yaml",
                       "connectors:\n  - id: main\n    database: {driver: postgres, dsn: "
                       "\"postgres://velmo@127.0.0.1:1/none?sslmode=disable\"}\n"
                       "store: {driver: sqlite, path: " +
                           dir.path() + "/velmo.db}\n");
  // The steps share one store and run in order; an empty out marks the step that must fail. The
  // delete has to stop at flag parsing, because the listing below still expects the role "-odd".
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"auth", "role", "create", "limited", "--read-only", "--config", cfg}, "role \"limited\" created\n"},
      {{"auth", "role", "create", "--config", cfg, "--", "-odd"}, "role \"-odd\" created\n"},
      {{"auth", "role", "delete", "-odd", "--config", cfg}, ""},
  };
  for (const auto& s : steps) {
    auto r = runProcess(withBinary(s.args));
    if (s.out.empty()) {
      // Without "--" the name is taken for a flag.
      EXPECT_EQ(r.exitStatus, 2);
      EXPECT_NE(r.err.find("flag provided but not defined: -odd"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
  }
  auto list = runProcess({VELMO_BIN, "auth", "role", "list", "--config", cfg});
  EXPECT_EQ(list.exitStatus, 0) << list.err;
  // A role's name is the text up to the first space of its row. Collecting the rows in a map
  // leaves the order of the listing open, but a role too many or too few still fails the
  // comparison.
  std::istringstream rows(list.out);
  std::string row;
  std::map<std::string, bool> readOnly;
  while (std::getline(rows, row)) readOnly[row.substr(0, row.find(' '))] = row.find("[read-only]") != std::string::npos;
  EXPECT_EQ(readOnly, (std::map<std::string, bool>{{"-odd", false}, {"limited", true}})) << list.out;
}

// A bad flag ends with status 2, unlike an unknown command, which ends with 1. The message names
// the flag with one dash even when it was typed with two.
TEST(Introspect, FlagErrorsAndHelp) {
  auto bad = runProcess({VELMO_BIN, "introspect", "--bogus"});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage of introspect:"), std::string::npos);

  auto help = runProcess({VELMO_BIN, "introspect", "-h"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out, "Usage of introspect:\n  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n");
}

// The three cases fail at different stages: opening the file, validating a well-formed config, and
// parsing an unknown key. They also cover three spellings of the flag: "--config path",
// "--config=path" and "-config path".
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
  // The temporary directory holds invalid.yaml and misspelled.yaml but no config.yaml, and the
  // message shows the path as the relative default.
  EXPECT_EQ(def.exitStatus, 1);
  EXPECT_EQ(def.err, "error: reading config file \"config.yaml\": open config.yaml: no such file or directory\n");
}

TEST(PrintSchema, Listing) {
  using schema::LogicalType;
  schema::SchemaModel m;
  schema::Table lines{"order_lines", "Line items", schema::RelationKind::kTable, {}, {"order_id", "line_no"}, {}};
  // The third name has 25 characters, more than the 20 that the name field is padded to, so it
  // must push the rest of its row to the right instead of being cut. Its 40 does not appear in the
  // listing.
  lines.Columns = {{"order_id", "", LogicalType::kInteger, false, 0},
                   {"line_no", "", LogicalType::kInteger, false, 0},
                   {"a_really_long_column_name", "free text", LogicalType::kText, true, 40}};
  lines.ForeignKeys = {{{"order_id"}, "orders", {"id"}}};
  schema::Table view{"recent", "", schema::RelationKind::kView, {{"ts", "", LogicalType::kTimestamp, true, 0}}, {}, {}};
  m.Tables = {lines, view};
  std::ostringstream out;
  cmd::printSchema(out, m);
  // Empty parts are treated differently: a missing comment or primary key drops its line, while
  // missing foreign keys print "(none)". The blank after "nullable" at the end of the ts row is
  // part of the expected output.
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
  // A procedure alone does not count as content, so the listing is the same message that names the
  // schema "public".
  m.Procedures.push_back({"refresh", "", {}});
  std::ostringstream out;
  cmd::printSchema(out, m);
  EXPECT_EQ(out.str(), "no tables found in schema \"public\"\n");
}

TEST(EncodeJSON, EscapesHTMLCharacters) {
  // ordered_json keeps insertion order, so "b" must come out before "a"; plain nlohmann::json
  // would sort the keys and hide a change of order.
  nlohmann::ordered_json v = {{"b", "<a & b>"}, {"a", 1}};
  EXPECT_EQ(cmd::encodeJSONIndented(v), "{\n  \"b\": \"\\u003ca \\u0026 b\\u003e\",\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace velmo
