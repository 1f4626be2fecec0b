// The process-wide diagnostic logger.
//
// One record per line on standard error: local "YYYY/MM/DD HH:MM:SS", the level (INFO, WARN,
// ERROR), the message, then key=value pairs. A value is quoted (Go %q style) when it is empty or
// holds blanks, '=', '"' or non-printable characters. Records below INFO are dropped.
// Thread-safe: records from several threads never interleave within a line.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace velmo::log {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, const velmo::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, Duration d) : key(k), value(formatDuration(d)) {}
  std::string key;
  std::string value;
};

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kError, m, a); }

// Formats one record without the time stamp ("INFO msg k=v"); exposed for tests.
std::string FormatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs);

// Redirects whole lines (with trailing newline) to sink; an empty function restores stderr.
void SetSink(std::function<void(std::string_view line)> sink);

// Folds repeated records so that a storm of identical failures costs one line per interval.
//
// The caller names what makes two records the same with a key (say, the connector and the error
// text, or a source address). The first record of a key is written at once; later records of that
// key within the interval are counted instead. When the interval ends, one line reports the folded
// records: the last one's level and attributes, its message followed by " (repeated K times)"; a
// new interval then begins, so a steady storm gives one line per interval. A key with nothing
// folded for a whole interval is forgotten. Nothing is dropped without being counted: summaries
// are written by a thread the throttle starts on first use, and by Flush and the destructor.
//
//   static log::Throttle throttle;  // one line per second per key
//   throttle.Write(address, log::Level::kWarn, "authentication failed", {{"remote", address}});
//
// Thread-safe. A sink installed with SetSink must not write through a throttle.
class Throttle {
 public:
  explicit Throttle(Duration interval = std::chrono::seconds(1));
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Write(std::string_view key, Level level, std::string_view message, std::initializer_list<Attr> attrs);
  // Writes the summary of every key that has folded records now, without waiting for its interval.
  void Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::log
