/*
 * Parses command-line arguments into typed values that callers read through pointers handed out at
 * definition time. Defining a flag records its kind, help and default in a map sorted by name, and
 * puts the value in a deque for its type. Parse then walks the arguments once, looks up each flag
 * and lets setValue convert the text and store it through the same pointer. Flags must therefore
 * be defined before Parse, and the pointers live as long as the set.
 */
#include "base/flags.h"

#include <charconv>
#include <ostream>

#include "base/strings.h"

namespace velmo {

FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string help) {
  // Defining a name again starts from a blank entry, so Parse fills the newest pointer and an
  // earlier one keeps its last value.
  Flag& f = flags_[name];
  f = Flag{};
  f.kind = kind;
  f.help = std::move(help);
  return f;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  Flag& f = add(name, Kind::kString, std::move(help));
  if (!def.empty()) f.defText = quote(def);
  // Adding at the end of a deque leaves references to its elements valid, so pointers given out
  // earlier survive later definitions; a vector could move its elements.
  f.s = &strings_.emplace_back(std::move(def));
  return f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  Flag& f = add(name, Kind::kBool, std::move(help));
  if (def) f.defText = "true";
  f.b = &bools_.emplace_back(def);
  return f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  Flag& f = add(name, Kind::kInt, std::move(help));
  if (def != 0) f.defText = std::to_string(def);
  f.i = &ints_.emplace_back(def);
  return f.i;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string help) {
  Flag& f = add(name, Kind::kDuration, std::move(help));
  if (def.count() != 0) f.defText = formatDuration(def);
  f.d = &durations_.emplace_back(def);
  return f.d;
}

bool FlagSet::WasSet(const std::string& name) const {
  auto it = flags_.find(name);
  // Tells a flag given explicitly with its default value from one left out; an undefined name
  // gives false.
  return it != flags_.end() && it->second.set;
}

// Returns an empty text on success, else the error line.
std::string FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      break;
    case Kind::kBool: {
      std::string v = value;
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        *f.b = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        *f.b = false;
      } else {
        return fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name);
      }
      break;
    }
    case Kind::kInt: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole text must be used: "12x" stops at x and fails, as do an empty value and a number
      // beyond 64 bits. from_chars takes a leading minus but no plus.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return fmt::format("invalid value {} for flag -{}: parse error", quote(value), name);
      *f.i = n;
      break;
    }
    case Kind::kDuration: {
      auto d = parseDuration(value);
      if (!d) return fmt::format("invalid value {} for flag -{}: parse error", quote(value), name);
      *f.d = *d;
      break;
    }
  }
  f.set = true;
  return {};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto failWith = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  // Only the positional list starts afresh; values and set marks from an earlier Parse stay.
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // One or two dashes are gone by now, so "---x" arrives as "-x" and "--=v" as "=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + arg);
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only: "--config=a=b" gives "a=b", and "--config=" gives an empty
    // value rather than a missing one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, so a set may define h or help as its own flag.
      if (name == "h" || name == "help") return Outcome::kHelp;
      return failWith("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      // Takes the next word unseen, even "--" or another flag, and skips it in the loop.
      value = args[++i];
    }
    if (auto msg = setValue(name, f, value); !msg.empty()) return failWith(msg);
  }
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
        line += " int";
        break;
      case Kind::kDuration:
        line += " duration";
        break;
      case Kind::kBool:
        break;
    }
    // Only a boolean with a one-letter name is short enough ("  -v" is 4 characters) to have its
    // help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    out << line << "\n";
  }
}

}  // namespace velmo
