/*
 * Formats log records, writes them as whole lines to a sink or standard error, and folds repeats
 * by key. Records pass through writeRecord, which drops low levels, builds the line and takes the
 * file-level mutex for output. Throttle stands in front of that path with its own mutex and map:
 * its Write outputs a record or counts it, and a background thread turns the counts into
 * summaries. Locks are taken in the order throttle mutex, then file-level mutex.
 */
#include "base/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"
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

std::string formatRecord(Level level, std::string_view message, std::span<const Attr> attrs) {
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

void writeRecord(Level level, std::string_view message, std::span<const Attr> attrs) {
  if (level < Level::kInfo) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // The line is complete before the lock is taken, so threads wait for each other's output but not
  // for formatting.
  std::string line = stamp + formatRecord(level, message, attrs) + "\n";
  std::lock_guard<std::mutex> lock(mu);
  if (sinkFn) {
    // Runs with the file-level mutex held, so a sink that logs or calls SetSink would lock it a
    // second time.
    sinkFn(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

std::string FormatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  return formatRecord(level, message, {attrs.begin(), attrs.size()});
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  writeRecord(level, message, {attrs.begin(), attrs.size()});
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(mu);
  sinkFn = std::move(sink);
}

struct Throttle::Impl {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point until;  // end of the current interval
    uint64_t folded = 0;      // records counted, not written, in this interval
    Level level = Level::kInfo;
    // Owned copies, because the summary is written after the call that supplied the text has
    // returned.
    std::string message;  // of the last folded record
    std::vector<Attr> attrs;
  };

  // Rounding up keeps the converted interval from being shorter than the one requested.
  explicit Impl(Duration i) : interval(std::chrono::ceil<Clock::duration>(i)) {}

  // Writes the summary of e's folded records and starts a new interval at now.
  void summarize(Entry& e, Clock::time_point now) REQUIRES(mu) {
    writeRecord(e.level, fmt::format("{} (repeated {} {})", e.message, e.folded, e.folded == 1 ? "time" : "times"),
                e.attrs);
    e.folded = 0;
    e.until = now + interval;
  }

  // Summarizes the entries whose interval ended and forgets the idle ones; returns the earliest
  // end of an interval still running, or nullopt when no key is left.
  std::optional<Clock::time_point> sweep(Clock::time_point now) REQUIRES(mu) {
    std::optional<Clock::time_point> next;
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = it->second;
      if (e.until <= now && e.folded == 0) {
        it = entries.erase(it);
        continue;
      }
      if (e.until <= now) summarize(e, now);
      // summarize has already moved an expired until forward, so next lies after now.
      if (!next || e.until < *next) next = e.until;
      ++it;
    }
    return next;
  }

  void run() EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!stopping) {
      // State is worked out again after each wake-up, so spurious ones, new keys and shutdown need
      // no separate handling.
      auto next = sweep(Clock::now());
      if (next) {
        cv.WaitUntil(mu, *next);
      } else {
        cv.Wait(mu);
      }
    }
  }

  const Clock::duration interval;
  Mutex mu;
  CondVar cv;
  std::map<std::string, Entry, std::less<>> entries GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread flusher GUARDED_BY(mu);
};

Throttle::Throttle(Duration interval) : impl_(std::make_unique<Impl>(interval)) {}

Throttle::~Throttle() {
  std::thread flusher;
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
    // Moved out under the lock but joined outside it: run() needs the mutex to return from its
    // wait, so joining while holding it would deadlock.
    flusher = std::move(impl_->flusher);
    impl_->cv.NotifyAll();
  }
  if (flusher.joinable()) flusher.join();
  // Reports what was folded since the last sweep, once the flusher is gone.
  Flush();
}

// With a one-second interval, records at 0.0, 0.3 and 0.6 s give one line at once and "(repeated 2
// times)" at about 1.0 s. That summary opens another interval, so a record at 1.5 s is folded too.
void Throttle::Write(std::string_view key, Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Impl& d = *impl_;
  MutexLock lock(d.mu);
  auto now = Impl::Clock::now();
  auto it = d.entries.find(key);
  if (it != d.entries.end() && now < it->second.until) {
    Impl::Entry& e = it->second;
    ++e.folded;
    e.level = level;
    e.message = message;
    e.attrs.assign(attrs.begin(), attrs.end());
    // No notification is needed, because until has not changed and the flusher already waits for
    // it.
    return;
  }
  // The flusher has not reached an interval that just ended: its summary goes first.
  if (it != d.entries.end() && it->second.folded > 0) d.summarize(it->second, now);
  writeRecord(level, message, {attrs.begin(), attrs.size()});
  if (it == d.entries.end()) it = d.entries.emplace(std::string(key), Impl::Entry{}).first;
  it->second.until = now + d.interval;
  // The thread borrows d, which stays alive because the destructor joins before impl_ is released.
  // It blocks on the mutex until this call returns.
  if (!d.flusher.joinable() && !d.stopping) d.flusher = std::thread([&d] { d.run(); });
  // The flusher may be waiting without a deadline when the map was empty; this makes it pick up
  // the new one.
  d.cv.NotifyAll();
}

void Throttle::Flush() {
  Impl& d = *impl_;
  MutexLock lock(d.mu);
  auto now = Impl::Clock::now();
  for (auto& [key, e] : d.entries) {
    // This moves until later; the flusher still wakes at the old deadline, finds nothing due and
    // waits again.
    if (e.folded > 0) d.summarize(e, now);
  }
}

}  // namespace velmo::log
