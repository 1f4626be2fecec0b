/*
 * Runs the file helpers against real files in a fresh temporary directory per test or per round,
 * and compares contents, modes and exact error texts. ScratchDir supplies and removes the
 * directory, Umask changes the process-wide mask for a scope, and modeOf reads back the resulting
 * permission bits. Expected modes depend on the mask in force, so the order in which these objects
 * are created matters.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/log.h"

namespace velmo {
namespace {

// A directory of its own, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo_files_XXXXXX").string();
    // A constructor cannot use ASSERT, so failure is kept as an empty path, which the tests check
    // first.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // Binary mode keeps line ends as given. A failed open goes unreported.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

TEST(ReadFileTest, ReturnsTheBytesAsTheyAre) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // 200 KiB against the 64 KiB buffer of ReadFile takes several rounds of its loop, and the NUL
  // shows that lengths, not terminators, decide what is copied.
  std::string big(200 * 1024, 'x');  // more than one read
  big[100] = '\0';
  big.back() = '\n';
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {{"empty", ""}, {"text", "a: 1\r\nb: [2]\n"}, {"large with NUL", big}};
  for (const auto& c : cases) {
    std::string path = dir.write(c.name, c.content);
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.content) << c.name;
  }
}

TEST(ReadFileTest, ErrorsNameTheStepThePathAndTheReason) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string missing = dir.path() + "/missing.yaml";
  struct Case {
    std::string path;
    std::string want;
  };
  // A directory can be opened read-only and fails only at the first read, hence "read" instead of
  // "open" in the third case.
  std::vector<Case> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {dir.path() + "/missing/x.yaml", "open " + dir.path() + "/missing/x.yaml: no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
  };
  if (::geteuid() != 0) {  // root opens whatever the mode says
    std::string locked = dir.write("locked.yaml", "secret");
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked, "open " + locked + ": permission denied"});
  }
  for (const auto& c : cases) {
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

int modeOf(const std::string& path) {
  struct stat st {};
  // -1 equals no real mode, so a missing file fails the comparison.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the process umask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What velmo creates is private whatever the umask; what exists keeps the mode it has.
TEST(PrivateFilesTest, CreatedFilesAndDirectoriesArePrivateWhateverTheUmask) {
  // 022 and 077 leave the owner's bits alone, and 0 removes nothing. 0277 takes the owner's write
  // bit: 0700 would become 0500, and an ordinary user could not create b inside a.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Declared after dir, so the scratch directory is made under the old mask and removed once
    // that mask is back.
    Umask umask(mask);
    std::string nested = dir.path() + "/a/b/c";
    ASSERT_TRUE(MakePrivateDirs(nested));
    for (const auto& d : {dir.path() + "/a", dir.path() + "/a/b", nested}) EXPECT_EQ(modeOf(d), 0700) << d;
    ASSERT_TRUE(MakePrivateDirs(nested));  // existing: fine

    auto fd = OpenPrivateFile(nested + "/log", O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(::write(fd->get(), "x", 1), 1);
    EXPECT_EQ(modeOf(nested + "/log"), 0600);
    ASSERT_TRUE(CreatePrivateFile(nested + "/db"));
    EXPECT_EQ(modeOf(nested + "/db"), 0600);

    // Under mask 0277 this file is created as 0400, yet the stream that created it can still
    // write; the chmod then sets the mode to be preserved.
    std::string loose = dir.write("loose", "kept");
    ::chmod(loose.c_str(), 0644);
    ASSERT_TRUE(CreatePrivateFile(loose));
    auto again = OpenPrivateFile(loose, O_WRONLY | O_APPEND);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(modeOf(loose), 0644);
    EXPECT_EQ(*ReadFile(loose), "kept");
  }
}

TEST(PrivateFilesTest, ErrorsNameTheStepAndThePath) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string file = dir.write("file", "");
  // stat on file/sub fails, so the climb reaches file, which exists but is no directory; the error
  // therefore names file and not the path asked for.
  auto mk = MakePrivateDirs(file + "/sub");
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().message(), "mkdir " + file + ": not a directory");
  auto open = OpenPrivateFile(dir.path() + "/missing/x", O_WRONLY);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + dir.path() + "/missing/x: no such file or directory");
  auto create = CreatePrivateFile(dir.path() + "/missing/x");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(), "create " + dir.path() + "/missing/x: no such file or directory");
}

TEST(PrivateFilesTest, WarnsOnceNamingAFileOthersMayAccess) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0660, true}, {0666, true}};
  for (const auto& c : cases) {
    lines.clear();
    // The same file serves each round. After 0400 an ordinary user cannot reopen it for writing,
    // but there is nothing to write and chmod needs only ownership.
    std::string path = dir.write("f", "");
    ::chmod(path.c_str(), c.mode);
    EXPECT_EQ(WarnIfNotPrivate(path, "audit store"), c.warned) << fmt::format("{:o}", c.mode);
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("path=" + path), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(fmt::format("mode={:04o}", c.mode)), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("file=\"audit store\""), std::string::npos) << lines[0];
    }
    EXPECT_EQ(modeOf(path), static_cast<int>(c.mode));  // the operator's mode stays
  }
  lines.clear();
  EXPECT_FALSE(WarnIfNotPrivate(dir.path() + "/missing", "audit store"));
  EXPECT_TRUE(lines.empty());
  log::SetSink({});
}

}  // namespace
}  // namespace velmo
