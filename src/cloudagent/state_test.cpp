#include "cloudagent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace velmo::cloudagent {
namespace {

State full() {
  return {"https://cp.example",
          "t",
          "w",
          "e",
          "a",
          "s",
          "edge:443",
          "CERT",
          "KEY",
          "CA",
          *parseRFC3339("2026-01-02T03:04:05Z")};
}

unsigned mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(State, SavedWithOwnerOnlyModesTwoSpaceIndentAndNoTrailingNewline) {
  testing::TempDir dir;
  std::string path = dir.path() + "/a/b/agent.json";
  ASSERT_TRUE(SaveState(path, full()));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir.path() + "/a"), 0700u);
  EXPECT_EQ(mode(dir.path() + "/a/b"), 0700u);
  std::string text = slurp(path);
  EXPECT_EQ(text.substr(0, 39), "{\n  \"control_url\": \"https://cp.example\"");
  EXPECT_NE(text.back(), '\n');
  auto back = LoadState(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Secret, "s");
  EXPECT_EQ(back->EnrolledAt, full().EnrolledAt);
  // Nothing but the state itself is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() + "/a/b"), {}), 1);
}

TEST(State, AnExistingLooseFileEndsUpOwnerOnly) {
  testing::TempDir dir;
  std::string path = dir.write("agent.json", "old");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveState(path, full()));
  EXPECT_EQ(mode(path), 0600u);
}

TEST(State, EmptyEdgeURLIsLeftOutWhenWrittenAndRefusedWhenRead) {
  testing::TempDir dir;
  std::string path = dir.path() + "/agent.json";
  State s = full();
  s.EdgeURL.clear();
  ASSERT_TRUE(SaveState(path, s));
  EXPECT_EQ(slurp(path).find("edge_url"), std::string::npos);
  auto got = LoadState(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "agent state \"" + path + "\" is incomplete; run `velmo agent enroll` again");
}

TEST(State, LoadFailures) {
  testing::TempDir dir;
  struct Case {
    std::string name, content, wantPrefix;
  };
  const Case cases[] = {
      {"not json", "nope", "parsing agent state \"" + dir.path() + "/not json\": "},
      {"wrong kind", R"({"secret": 5})", "parsing agent state \"" + dir.path() + "/wrong kind\": field secret"},
      {"missing secret",
       R"({"control_url":"u","tenant_id":"t","workspace_id":"w","environment_id":"e","agent_id":"a",)"
       R"("edge_url":"x","certificate_pem":"c","private_key_pem":"k","ca_certificate_pem":"ca"})",
       "agent state \"" + dir.path() + "/missing secret\" is incomplete"},
  };
  for (const auto& c : cases) {
    auto got = LoadState(dir.write(c.name, c.content));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << got.error().message();
  }
  auto missing = LoadState(dir.path() + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading agent state \"" + dir.path() + "/absent.json\": No such file or directory");
}

}  // namespace
}  // namespace velmo::cloudagent
