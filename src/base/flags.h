// Command-line flag sets.
//
// Rules: a flag is written with one or two dashes, its value after '=' or as the next argument;
// a boolean flag takes no value (or "=true"/"=false"). Flags and positional arguments may come in
// any order ("-" alone is positional); after "--" every argument is positional. "-h"/"-help" (and
// two-dash forms), unless defined, ask for the flag listing.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace velmo {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer, owned by the flag set, that Parse fills in.
  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);
  Duration* DurationFlag(const std::string& name, Duration def, std::string help);

  // Parses args. On kError the error line and the listing were written to err; on kHelp nothing
  // was written: the caller prints the listing where it asked help to go.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  const std::vector<std::string>& Args() const { return args_; }
  bool WasSet(const std::string& name) const;
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" and one entry per flag in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;  // default rendered for the listing, empty when it is the zero value
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
    Duration* d = nullptr;
    bool set = false;
  };
  Flag& add(const std::string& name, Kind kind, std::string help);
  std::string setValue(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  std::deque<Duration> durations_;
  std::vector<std::string> args_;
};

}  // namespace velmo
