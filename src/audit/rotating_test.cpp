#include "audit/rotating.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/tempdir.h"

namespace velmo::audit {
namespace {

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "audit.jsonl") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, RotatesAtSizeAndKeepsBackups) {
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.jsonl";
  auto f = RotatingFile::Open(path, 1, 2, 30, false);
  ASSERT_TRUE(f) << f.error().message();
  (*f)->SetMegabyteForTesting(20);  // rotate past 20 bytes
  for (int i = 0; i < 4; ++i) {
    (*f)->Write("0123456789abcdef\n");                          // 17 bytes: one line per file
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct backup names
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "0123456789abcdef\n");
  auto names = backups(dir.path());
  ASSERT_EQ(names.size(), 2u);  // the oldest of three rotations was pruned
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("audit-")) << n;
    EXPECT_TRUE(n.ends_with(".jsonl")) << n;
  }
}

TEST(RotatingFile, CompressesRotatedFiles) {
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.jsonl";
  auto f = RotatingFile::Open(path, 1, 5, 30, true);
  ASSERT_TRUE(f);
  (*f)->SetMegabyteForTesting(10);
  (*f)->Write("first line\n");
  (*f)->Write("second line\n");
  auto names = backups(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".jsonl.gz")) << names[0];
}

TEST(RotatingFile, OpenFailureNamesPath) {
  auto f = RotatingFile::Open("/nonexistent-dir/audit.jsonl", 1, 1, 1, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open /nonexistent-dir/audit.jsonl: No such file or directory");
}

}  // namespace
}  // namespace velmo::audit
