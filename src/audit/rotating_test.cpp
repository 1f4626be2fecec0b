#include "audit/rotating.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audit/log_capture.h"
#include "base/log.h"
#include "support/tempdir.h"

namespace velmo::audit {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "audit.jsonl") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string gunzip(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = Z_OK;
  const char* msg = gzerror(in, &err);
  gzclose(in);
  if (n < 0 || err != Z_OK) return std::string("<corrupt gzip: ") + msg + ">";
  return out;
}

// Four lines of 17 bytes with room for one per file: three rotations, all within a few
// milliseconds (no backup may replace another), of which max_backups 2 keeps the two newest.
TEST(RotatingFile, RotatesAtSizeAndPrunesTheOldestBackup) {
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.jsonl";
  auto f = RotatingFile::Open(path, 1, 2, 30, false);
  ASSERT_TRUE(f) << f.error().message();
  (*f)->SetMegabyteForTesting(20);  // rotate past 20 bytes
  for (int i = 0; i < 4; ++i) (*f)->Write("line-" + std::to_string(i) + "-abcdefghi\n");
  EXPECT_EQ(readFile(path), "line-3-abcdefghi\n");
  auto names = backups(dir.path());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("audit-")) << n;
    EXPECT_TRUE(n.ends_with(".jsonl")) << n;
  }
  // Names sort by rotation time: line-0's backup was the one pruned.
  EXPECT_EQ(readFile(dir.path() + "/" + names[0]), "line-1-abcdefghi\n");
  EXPECT_EQ(readFile(dir.path() + "/" + names[1]), "line-2-abcdefghi\n");
  EXPECT_EQ((*f)->Failures(), 0u);
}

TEST(RotatingFile, CompressesRotatedFiles) {
  testing::TempDir dir;
  std::string path = dir.path() + "/audit.jsonl";
  auto f = RotatingFile::Open(path, 1, 5, 30, true);
  ASSERT_TRUE(f);
  (*f)->SetMegabyteForTesting(30);
  (*f)->Write("first line\n");
  (*f)->Write("second line\n");
  (*f)->Write("third line, rotates\n");
  auto names = backups(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(".jsonl.gz")) << names[0];
  EXPECT_EQ(gunzip(dir.path() + "/" + names[0]), "first line\nsecond line\n");
  EXPECT_EQ(readFile(path), "third line, rotates\n");
}

// The current file and every backup, plain or compressed, are their owner's alone whatever the
// umask: the lines hold call parameters.
TEST(RotatingFile, FileAndBackupsArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (bool compress : {false, true}) {
      SCOPED_TRACE(fmt::format("umask {:03o}, compress {}", mask, compress));
      testing::TempDir dir;
      mode_t old = ::umask(mask);
      std::string path = dir.path() + "/audit.jsonl";
      auto f = RotatingFile::Open(path, 1, 5, 30, compress);
      ASSERT_TRUE(f) << f.error().message();
      (*f)->SetMegabyteForTesting(20);
      for (int i = 0; i < 3; ++i) (*f)->Write("line-" + std::to_string(i) + "-abcdefghi\n");
      ::umask(old);
      ASSERT_EQ(backups(dir.path()).size(), 2u);
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
    }
  }
}

// Backups older than max_age_days go when the file is opened (and at each rotation), however
// few there are; younger ones and files of other names stay.
TEST(RotatingFile, PrunesBackupsByAge) {
  testing::TempDir dir;
  std::string old = dir.write("audit-2020-01-01T00-00-00.000.jsonl", "old\n");
  std::string oldGz = dir.write("audit-2020-01-02T00-00-00.000.jsonl.gz", "old\n");
  std::string young = dir.write("audit-2020-01-03T00-00-00.000.jsonl", "young\n");
  std::string other = dir.write("other-2020-01-01T00-00-00.000.jsonl", "other\n");
  auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  for (const auto& p : {old, oldGz, other}) fs::last_write_time(p, longAgo);
  auto f = RotatingFile::Open(dir.path() + "/audit.jsonl", 1, 5, 30, false);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldGz));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
}

TEST(RotatingFile, OpenFailureNamesPath) {
  auto f = RotatingFile::Open("/nonexistent-dir/audit.jsonl", 1, 1, 1, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open /nonexistent-dir/audit.jsonl: no such file or directory");
}

// A full disk: every failed line is counted, the burst is logged once with the file and the
// error.
TEST(RotatingFile, WriteErrorsAreLoggedOncePerBurst) {
  LogCapture logs;
  auto f = RotatingFile::Open("/dev/full", 1, 1, 1, false);
  ASSERT_TRUE(f) << f.error().message();
  for (int i = 0; i < 5; ++i) (*f)->Write("a line\n");
  EXPECT_EQ((*f)->Failures(), 5u);
  auto failed = logs.matching("audit log_file write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("ERROR audit log_file write failed path=/dev/full"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("write /dev/full: No space left on device"), std::string::npos) << failed[0];
}

// The directory goes away under a running writer: the next lines fail to reopen the file (logged
// once, counted), and once the directory is back the file is created again and writing resumes.
TEST(RotatingFile, ReopensAfterTheFileWasRemoved) {
  LogCapture logs;
  testing::TempDir dir;
  std::string sub = dir.path() + "/logs";
  fs::create_directory(sub);
  std::string path = sub + "/audit.jsonl";
  auto f = RotatingFile::Open(path, 1, 1, 1, false);
  ASSERT_TRUE(f);
  (*f)->Write("before\n");
  fs::remove_all(sub);
  (*f)->Write("lost 1\n");
  (*f)->Write("lost 2\n");
  auto failed = logs.matching("audit log_file write failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("reopening audit log_file: open " + path + ": no such file or directory"), std::string::npos)
      << failed[0];
  fs::create_directory(sub);
  (*f)->Write("after\n");
  EXPECT_EQ(readFile(path), "after\n");
  auto ended = logs.matching("audit log_file writing again after failures");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("failed=2"), std::string::npos) << ended[0];
}

}  // namespace
}  // namespace velmo::audit
