#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/strings.h"

namespace velmo::log {
namespace {

std::mutex mu;
std::function<void(std::string_view)> sinkFn;  // guarded by mu

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  // Non-ASCII text is quoted only when quote() would escape something in it.
  return quote(s).size() != s.size() + 2;
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line(levelName(level));
  line += ' ';
  line += message;
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += needsQuoting(a.value) ? quote(a.value) : a.value;
  }
  return line;
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + FormatRecord(level, message, attrs) + "\n";
  std::lock_guard<std::mutex> lock(mu);
  if (sinkFn) {
    sinkFn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(mu);
  sinkFn = std::move(sink);
}

}  // namespace velmo::log
