/*
 * Checks the flag parser through its public interface: accepted spellings, error texts, help
 * requests, the listing and number conversion. Most cases go through parse, which builds the same
 * small flag set anew for each argument list, so no value or set mark carries over between cases.
 * The listing and the numeric flags have sets of their own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmo {
namespace {

// What one run left behind, held as copies because the flag set that owns the values is gone by
// the time a test looks at them.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool readOnly;
  std::vector<std::string> args;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("auth role create");
  auto* config = fs.String("config", "config.yaml", "path to config.yaml");
  auto* ro = fs.Bool("read-only", false, "block every mutation");
  // The pointer is not needed here; the flag is defined so that the set also has a string with an
  // empty default.
  fs.String("description", "", "human-readable note");
  std::ostringstream err;
  auto outcome = fs.Parse(args, err);
  // The values are copied out here, before fs and the storage behind config and ro are destroyed
  // on return.
  return {outcome, *config, *ro, fs.Args(), err.str()};
}

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool readOnly;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "config.yaml", false, {}},
      {{"--config", "a.yaml"}, "a.yaml", false, {}},
      {{"-config", "a.yaml"}, "a.yaml", false, {}},
      {{"--config=b.yaml", "name"}, "b.yaml", false, {"name"}},
      {{"-read-only", "ops"}, "config.yaml", true, {"ops"}},
      {{"--read-only=false", "ops"}, "config.yaml", false, {"ops"}},
      // flags may follow or surround positional arguments
      {{"ops", "--config", "x"}, "x", false, {"ops"}},
      {{"limited", "--read-only"}, "config.yaml", true, {"limited"}},
      {{"a", "-config=c.yaml", "b", "--read-only"}, "c.yaml", true, {"a", "b"}},
      // "--" ends the flags wherever it stands; "-" alone is positional
      {{"--", "--config"}, "config.yaml", false, {"--config"}},
      {{"ops", "--", "--read-only", "x"}, "config.yaml", false, {"ops", "--read-only", "x"}},
      {{"-", "x", "--read-only"}, "config.yaml", true, {"-", "x"}},
      // a value-taking flag takes the next word whatever it looks like
      {{"--config", "--read-only", "ops"}, "--read-only", false, {"ops"}},
      // a boolean flag does not take the next word as its value
      {{"--read-only", "true"}, "config.yaml", true, {"true"}},
  };
  // Each case checks both flags and the leftover arguments, so a word taken by the wrong flag
  // shows up as a missing or extra positional.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Stops at the first rejected case and prints its arguments with the parser's own message,
    // since the values would mean little after an error.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << ::testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.readOnly, c.readOnly);
    EXPECT_EQ(p.args, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, ErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--read-only=maybe"}, "invalid boolean value \"maybe\" for -read-only: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      // after a positional argument flags are still checked
      {{"ops", "--nope"}, "flag provided but not defined: -nope"},
      {{"ops", "--config"}, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError);
    // err holds the message line followed by the listing, so the text up to the first newline is
    // the message alone.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine);
    EXPECT_NE(p.err.find("Usage of auth role create:\n"), std::string::npos);
  }
}

TEST(FlagSet, HelpIsAskedAnywhereAndWritesNothingItself) {
  // In the last list "ops" is stored as positional before "-h" is reached, which shows that the
  // request counts after other arguments too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-help"}, {"ops", "-h"}}) {
    auto p = parse(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp) << args.back();
    // Errors write to the stream but help does not; the caller picks where the listing goes.
    EXPECT_EQ(p.err, "") << args.back();
  }
  // After "--" it is an argument like any other.
  auto p = parse({"--", "-h"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(p.args, std::vector<std::string>{"-h"});
}

TEST(FlagSet, ListingIsInNameOrder) {
  // Defined as config, read-only, description but expected as config, description, read-only, so
  // the order comes from the names and not from the definitions.
  FlagSet fs("auth role create");
  fs.String("config", "config.yaml", "path to config.yaml");
  fs.Bool("read-only", false, "block every mutation");
  fs.String("description", "", "human-readable note");
  std::ostringstream out;
  fs.PrintUsage(out);
  // The empty default of description and the false one of read-only are not shown, and a boolean
  // carries no type word.
  EXPECT_EQ(out.str(),
            "Usage of auth role create:\n"
            "  -config string\n"
            "    \tpath to config.yaml (default \"config.yaml\")\n"
            "  -description string\n"
            "    \thuman-readable note\n"
            "  -read-only\n"
            "    \tblock every mutation\n");
}

TEST(FlagSet, IntAndDurationValues) {
  FlagSet fs("x");
  auto* n = fs.Int("n", 3, "count");
  auto* d = fs.DurationFlag("wait", std::chrono::seconds(1), "wait");
  std::ostringstream err;
  // "-n=-7" splits at '=', so the minus belongs to the number and does not start a flag. 1m30s is
  // 60 + 30 = 90 seconds.
  ASSERT_EQ(fs.Parse({"-n=-7", "--wait", "1m30s"}, err), FlagSet::Outcome::kOk);
  EXPECT_EQ(*n, -7);
  EXPECT_EQ(*d, std::chrono::seconds(90));
  FlagSet bad("x");
  bad.Int("n", 0, "count");
  // "abc" is taken as the value of -n and then fails to convert. err still holds whatever was
  // written before, so only the outcome is compared.
  EXPECT_EQ(bad.Parse({"-n", "abc"}, err), FlagSet::Outcome::kError);
}

}  // namespace
}  // namespace velmo
