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

}  // namespace velmo::log
