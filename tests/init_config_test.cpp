// The wizard's edits of an operator's configuration file: connectors go into an empty list or
// at the end, everything else stays as written; files are replaced privately and atomically.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth_init.h"
#include "support/tempdir.h"

namespace velmo::cmd {
namespace {

// Calls two of the wizard's helpers in this process, without starting the binary.
// appendConnectorsToText takes text and returns text, so its cases compare complete results;
// writeFilePrivate works on real files in a temporary directory. Inputs and expected texts are
// both put together from kStore and kEntry, so a change to the indentation or quoting of a written
// entry has to be made in kEntry.
const std::string kStore = "store: {driver: sqlite, path: a.db}\n";
// The DSN contains a space followed by a hash, which would start a YAML comment in an unquoted
// value; the quotes keep it whole.
const std::string kEntry = "  - id: \"shop\"\n    database:\n      driver: \"postgres\"\n      dsn: \"host=x #1\"\n";

TEST(AppendConnectors, FillsTheEmptyListOrAppendsOne) {
  std::vector<config::Connector> add = {{"shop", "", {"postgres", "host=x #1"}}};
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"bare key", kStore + "connectors:\nauth: {enabled: false}\n",
       kStore + "connectors:\n" + kEntry + "auth: {enabled: false}\n"},
      {"empty flow list with comment", "connectors: [ ]   # later\n" + kStore, "connectors:\n" + kEntry + kStore},
      {"tilde", kStore + "connectors: ~\n", kStore + "connectors:\n" + kEntry},
      {"value on the next line", "connectors:\n  []\n" + kStore, "connectors:\n" + kEntry + kStore},
      {"comment on the next line", "connectors:\n  # none yet\n" + kStore,
       "connectors:\n" + kEntry + "  # none yet\n" + kStore},
      {"absent", "# mine\n" + kStore, "# mine\n" + kStore + "connectors:\n" + kEntry},
      {"no final newline", "store: {driver: sqlite, path: a.db}", kStore + "connectors:\n" + kEntry},
  };
  // Two cases fix where text lands: entries go directly under the key, so an existing comment line
  // ends up after them, and a missing final newline is supplied first, or the new key would join
  // the store line.
  for (const auto& c : cases) {
    auto got = appendConnectorsToText(c.text, add);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AppendConnectors, RefusesWhatWouldNotReadBackTheSame) {
  std::vector<config::Connector> add = {{"shop", "", {"postgres", "dsn"}}};
  // A flow mapping holding everything, and a second document: appending would change the
  // meaning, so the operator gets the entries to add by hand instead.
  for (const auto& text : std::vector<std::string>{"{store: {driver: sqlite, path: a.db}}\n", kStore + "---\nx: 1\n"}) {
    // Block entries cannot follow a closed flow mapping, and text added after the separator would
    // belong to the second document.
    auto got = appendConnectorsToText(text, add);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message().find("add this to its connectors list by hand"), std::string::npos);
    EXPECT_NE(got.error().message().find("  - id: \"shop\"\n"), std::string::npos);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(WriteFilePrivate, ReplacesTheTargetOfALinkWithMode0600) {
  testing::TempDir dir;
  std::string real = dir.write("real.yaml", "old\n");
  // Starting from 0644 shows that the replacement sets 0600 instead of keeping the old mode.
  chmod(real.c_str(), 0644);
  std::string link = dir.path() + "/config.yaml";
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(writeFilePrivate(link, "new\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(real), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // is_regular_file follows links, so without the symlink test config.yaml would be counted as
  // well and the total would be 2.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files += !e.is_symlink() && e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  // The message names the target's own directory, which shows that the temporary file is created
  // beside the target.
  auto st2 = writeFilePrivate(dir.path() + "/missing/config.yaml", "x");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(),
            "creating a temporary file in " + dir.path() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace velmo::cmd
