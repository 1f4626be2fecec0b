#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace velmo {
namespace {

// A directory of its own, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo_files_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

TEST(ReadFileTest, ReturnsTheBytesAsTheyAre) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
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

}  // namespace
}  // namespace velmo
