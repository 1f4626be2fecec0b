/*
 * Checks the base helpers against fixed expected results: errors, text and JSON quoting, durations
 * and times, environment expansion, logging, contexts, UTF-8 truncation and base64. Much of it
 * runs tables of inputs through one function and names the failing input. The log tests swap the
 * process-wide sink and have to put it back before the captured lines go away. The throttle and
 * context tests work with real threads and clocks, so the order in which their objects are created
 * and destroyed matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace velmo {
namespace {

// Each Wrap puts its text in front, so the outermost step reads first, while the kind of the
// innermost error survives both wraps.
TEST(Error, WrapReadsOuterColonInner) {
  Error inner("connection refused", ErrorKind::kNotFound);
  Error outer = inner.Wrap("postgres: connecting").Wrap("building driver for connector \"a\"");
  EXPECT_EQ(outer.message(), "building driver for connector \"a\": postgres: connecting: connection refused");
  EXPECT_EQ(outer.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(Quote, GoStyle) {
  // The NUL case passes its length, 5, because a plain literal would end at the NUL. The last two
  // cases differ in kind: \xff is no valid UTF-8 and is shown as a byte, whereas \xC2\x85 decodes
  // to U+0085, a valid but unprintable character, and is shown as a code point.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 is kept
      {"\xff", "\"\\xff\""},               // invalid byte
      {"\xC2\x85", "\"\\u0085\""},         // C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(List, SquareBracketsAndBlanks) {
  EXPECT_EQ(list(std::vector<std::string>{"order_id", "line_no"}), "[order_id line_no]");
  EXPECT_EQ(list(std::vector<std::string>{}), "[]");
}

// The two bytes \xC3\xA9 are one character, so width 3 adds two blanks, not one. Text wider than
// the column is kept whole.
TEST(PadRight, CountsCharactersNotBytes) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("\xC3\xA9", 3), "\xC3\xA9  ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
}

// Formatting is canonical and need not give back the input: "90s" becomes "1m30s", and "1h" gains
// its zero minutes and seconds. The microsecond sign is U+00B5, two bytes in UTF-8.
TEST(Duration, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t nanos;
    std::string formatted;
  } cases[] = {
      {"5s", 5'000'000'000, "5s"},
      {"1m30s", 90'000'000'000, "1m30s"},
      {"90s", 90'000'000'000, "1m30s"},
      {"1h", 3'600'000'000'000, "1h0m0s"},
      {"1.5s", 1'500'000'000, "1.5s"},
      {"500ms", 500'000'000, "500ms"},
      {"0", 0, "0s"},
      {"2us", 2'000, "2\xC2\xB5s"},
      {"1h30m", 5'400'000'000'000, "1h30m0s"},
      {"-2s", -2'000'000'000, "-2s"},
      {"100ns", 100, "100ns"},
      {"1.25ms", 1'250'000, "1.25ms"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.in;
    EXPECT_EQ(formatDuration(*d), c.formatted) << c.in;
  }
}

TEST(Duration, Errors) {
  // The overflow cases are chosen to look harmless after wrapping. 9 + 18446744073709551609 is
  // 2^64 + 2, which would wrap to 2ns. 18446744073.999999999s is 290448383 nanoseconds past 2^64.
  // The last case is 2^63, one more than the largest int64.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      // Sums past the int64 range: once by whole parts that wrap around 2^64, once by a fraction
      // pushing the largest whole number of seconds over it.
      {"9ns18446744073709551609ns", "time: invalid duration \"9ns18446744073709551609ns\""},
      {"18446744073.999999999s", "time: invalid duration \"18446744073.999999999s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Times come back in UTC: 12:00 at +02:00 is 10:00Z. A negative offset moves forward, so 23:59:59
// at -00:30 becomes 00:29:59 on the next day, here in the next year.
TEST(RFC3339, FormatTrimsFraction) {
  auto t = parseRFC3339("2024-05-01T10:00:00.500Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction go, and a fraction of zero would take its dot along, as the
  // next case shows.
  EXPECT_EQ(formatRFC3339(*t), "2024-05-01T10:00:00.5Z");
  auto whole = parseRFC3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(whole);
  EXPECT_EQ(formatRFC3339(*whole), "2024-05-01T10:00:00Z");
  auto nanos = parseRFC3339("1999-12-31T23:59:59.123456789-00:30");
  ASSERT_TRUE(nanos);
  EXPECT_EQ(formatRFC3339(*nanos), "2000-01-01T00:29:59.123456789Z");
}

TEST(Duration, ExtremesRoundTrip) {
  auto d = parseDuration("9223372036854775807ns");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count(), std::numeric_limits<int64_t>::max());
  // Passes through the mixed-unit form, so both the split into hours, minutes and seconds and the
  // fraction must be exact to the nanosecond.
  auto again = parseDuration(formatDuration(*d));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *d);
  // The most negative duration formats as a magnitude one past the largest positive one.
  auto lowest = parseDuration(formatDuration(Duration::min()));
  // The magnitude is 2^63, which the parser refuses without a minus sign, so it must take the sign
  // into account before it checks the range.
  ASSERT_TRUE(lowest) << formatDuration(Duration::min());
  EXPECT_EQ(*lowest, Duration::min());
}

// Time holds 64-bit nanoseconds since 1970; years outside 1678..2261 would overflow it.
TEST(RFC3339, YearsOutsideTheRepresentableSpan) {
  // 2^64 nanoseconds are about 584.5 years. If the arithmetic wrapped, the year 224 would come out
  // three spans later, in 1978, and look like a valid date.
  for (const char* bad : {"0224-10-01T12:00:00+02:00", "0000-01-01T00:00:00Z", "1677-12-31T23:59:59Z",
                          "2262-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    auto t = parseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_NE(t.error().message().find("year out of range (1678 to 2261)"), std::string::npos) << t.error().message();
  }
  // The limit applies to the year as written, before the offset. Midnight on 1678-01-01 at +23:59
  // is 00:01 on the day before in UTC, so the result falls in 1677. That still fits, because the
  // 64-bit range runs from September 1677 to April 2262.
  struct Case {
    std::string in, formatted;
  } cases[] = {
      {"1678-01-01T00:00:00+23:59", "1677-12-31T00:01:00Z"},
      {"2261-12-31T23:59:59.999999999-23:59", "2262-01-01T23:58:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.formatted);
  }
}

// Each input breaks one rule: no time, no offset, a blank for the T, month 13, February 30, a dot
// without digits, and text after the end.
TEST(RFC3339, RejectsIncompleteForms) {
  for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
                          "2024-02-30T10:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(ExpandEnv, ShellRules) {
  // Unknown names give empty text, so an unset variable vanishes from the result.
  auto lookup = [](std::string_view name) -> std::string {
    if (name == "HOME") return "/home/u";
    if (name == "A_B1") return "x";
    // The character after a "$" can itself be the name, so "$$" is a lookup of "$" and not an
    // escape.
    if (name == "$") return "DOLLAR";
    if (name == "1") return "ONE";
    if (name == "weird name") return "W";
    return "";
  };
  // An unbraced name ends at the first character that cannot belong to it, and a digit is a name
  // by itself, so "$1x" is "ONE" and "x". A "$" with no name after it stays. An unclosed "${" is
  // dropped and the text behind it is kept, and an empty "${}" disappears.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$HOME/x", "/home/u/x"}, {"${HOME}x", "/home/ux"}, {"$A_B1-y", "x-y"},     {"$UNSET", ""}, {"pre$", "pre$"},
      {"a$%b", "a$%b"},         {"$$", "DOLLAR"},         {"$1x", "ONEx"},        {"${}z", "z"},  {"a${HOME", "aHOME"},
      {"${weird name}", "W"},   {"${1}", "ONE"},          {"no refs", "no refs"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandEnv(c.in, lookup), c.want) << c.in;
}

// Values are quoted when they are empty or hold a blank or "=", so that a line can be split into
// pairs again. The message is not quoted, even with blanks in it.
TEST(Log, RecordFormatQuotesWhenNeeded) {
  EXPECT_EQ(log::FormatRecord(log::Level::kInfo, "connector ready",
                              {{"id", "default"}, {"tools", 5}, {"endpoint", "/mcp/default"}}),
            "INFO connector ready id=default tools=5 endpoint=/mcp/default");
  EXPECT_EQ(log::FormatRecord(log::Level::kWarn, "reload failed", {{"error", "a b"}, {"empty", ""}, {"eq", "k=v"}}),
            "WARN reload failed error=\"a b\" empty=\"\" eq=\"k=v\"");
}

TEST(Log, DropsDebugAndStampsLines) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Debug("hidden");
  log::Error("shown", {{"k", "v"}});
  // Put back before the first ASSERT, which leaves the test on failure; the sink refers to the
  // local vector and must not outlive it.
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD HH:MM:SS ERROR shown k=v\n"
  EXPECT_EQ(lines[0].size(), 20 + std::string("ERROR shown k=v\n").size());
  // The stamp takes 19 characters and a blank, so the record starts at 20.
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0].substr(20), "ERROR shown k=v\n");
}

// Captures the log lines (time stamp cut off) while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      // Cuts the 20 characters of the stamp and the final newline. A line of 36 characters, such
      // as the one for "ERROR shown k=v", leaves 36 - 21 = 15.
      lines_.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  // The sink holds this object's address, so it must be gone before the members are. Declare the
  // capture before a throttle: the throttle then dies first and its last summary is still
  // captured.
  ~LogCapture() { log::SetSink(nullptr); }
  // Returns a copy made under the lock, so a test can compare it while a throttle's thread adds
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogThrottle, FoldsRepeatsPerKeyAndCountsThem) {
  LogCapture capture;
  // An hour is longer than the test runs, so the summaries come from Flush alone.
  log::Throttle throttle(std::chrono::hours(1));
  // "db1" is written 50 times: the first passes and 49 are folded. "db2" is written at every fifth
  // step, ten times: one passes and nine are folded. A summary carries the fields of the latest
  // folded record, hence call=50.
  for (int i = 1; i <= 50; ++i) {
    throttle.Write("db1", log::Level::kError, "database unavailable", {{"connector", "db1"}, {"call", i}});
    if (i % 5 == 0) throttle.Write("db2", log::Level::kError, "database unavailable", {{"connector", "db2"}});
  }
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"ERROR database unavailable connector=db1 call=1",
                                                       "ERROR database unavailable connector=db2"}));
  throttle.Flush();
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "ERROR database unavailable connector=db1 call=1",
                                 "ERROR database unavailable connector=db2",
                                 "ERROR database unavailable (repeated 49 times) connector=db1 call=50",
                                 "ERROR database unavailable (repeated 9 times) connector=db2",
                             }));
  // The interval goes on after a flush: the next repeat is folded again, and a key seen once has nothing to report.
  throttle.Write("db1", log::Level::kError, "database unavailable", {{"connector", "db1"}, {"call", 51}});
  throttle.Write("once", log::Level::kWarn, "single", {});
  throttle.Flush();
  auto lines = capture.Lines();
  // Four earlier lines, the single "once" record and one summary for "db1"; "db2" had no new
  // repeats and adds nothing.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "WARN single");
  EXPECT_EQ(lines[5], "ERROR database unavailable (repeated 1 time) connector=db1 call=51");
}

TEST(LogThrottle, ReportsFoldedRecordsWithoutFurtherCalls) {
  LogCapture capture;
  {
    // The summary comes from the throttle's own thread once the interval ends.
    log::Throttle throttle(std::chrono::milliseconds(20));
    throttle.Write("k", log::Level::kWarn, "slow", {});
    throttle.Write("k", log::Level::kWarn, "slow", {});
    // The 20 seconds only bound a failing run; the loop ends as soon as the second line arrives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture.Lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"WARN slow", "WARN slow (repeated 1 time)"}));
  }
  {
    // A throttle going away reports what it folded.
    log::Throttle throttle(std::chrono::hours(1));
    // The hour cannot pass here, so the summary of the two folded records comes from the
    // destructor at the end of the block.
    for (int i = 0; i < 3; ++i) throttle.Write("k", log::Level::kError, "gone", {});
  }
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "ERROR gone");
  EXPECT_EQ(lines[3], "ERROR gone (repeated 2 times)");
}

TEST(Context, DeadlineAndCancellation) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());

  // A deadline counts as passed at the very moment it is reached, so a zero timeout is done
  // without any waiting.
  auto expired = Context::WithTimeout(bg, std::chrono::milliseconds(0));
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err().message(), "context deadline exceeded");
  EXPECT_EQ(expired.Err().kind(), ErrorKind::kDeadlineExceeded);

  auto parent = Context::WithCancel(bg);
  auto child = Context::WithTimeout(parent, std::chrono::hours(1));
  int calls = 0;
  // Registered on the child while the parent is cancelled, so a call shows that cancellation
  // travels down. It runs inside Cancel, which is why the count can be read right after it.
  CancelGuard guard(child, [&] { ++calls; });
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(calls, 1);
  int late = 0;
  child.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelFromAnotherThreadRunsCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> fired{false};
  CancelGuard guard(ctx, [&] { fired = true; });
  std::thread t([&] { ctx.Cancel(); });
  // Cancel runs the callbacks on the thread that calls it, so after the join the callback has
  // finished.
  t.join();
  EXPECT_TRUE(fired.load());
}

// A guard that goes away while another thread runs its callback waits for the callback, which
// may refer to things that die right after the guard.
TEST(Context, GuardOutlivesItsRunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // Declared outside the block so that it can be joined after the guard is gone; destroying a
  // thread that is still joinable ends the program.
  std::thread canceller;
  {
    CancelGuard guard(ctx, [&] {
      started = true;
      // Keeps the callback busy while the guard is destroyed. If the guard did not wait, the block
      // would end with finished still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    });
    canceller = std::thread([&] { ctx.Cancel(); });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// "<", ">" and "&" are escaped so that the text can stand inside HTML, and U+2028 because older
// JavaScript took it for a line end. An invalid byte becomes U+FFFD, so the result still parses.
TEST(JSONString, AlwaysValidAndHTMLSafe) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {std::string("\x01\n\t", 3), "\"\\u0001\\n\\t\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(jsonString(c.in)));
  }
}

TEST(CheckJSONDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int max;
    bool ok;
  } cases[] = {
      {"[[[]]]", 3, true},
      {"[[[[]]]]", 3, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[{}]}})", 3, false},
      {R"(["[[[[[[", "\"[[[["])", 1, true},  // brackets in strings, an escaped quote
      {"[][][][]", 1, true},                 // siblings do not add up
      {std::string(200000, '[') + std::string(200000, ']'), 64, false},
      {"", 64, true},
  };
  // Prints at most 40 characters, since one input is 400,000 brackets long.
  for (const auto& c : cases) EXPECT_EQ(CheckJSONDepth(c.text, c.max).has_value(), c.ok) << c.text.substr(0, 40);
  // The text is also unclosed, but the depth is what gets reported.
  EXPECT_EQ(CheckJSONDepth("[[[", 2).error().message(), "JSON nesting deeper than 2 levels");
}

TEST(TruncateUTF8, NeverSplitsASequence) {
  EXPECT_EQ(truncateUTF8("abc", 5), "abc");
  EXPECT_EQ(truncateUTF8("abcdef", 3), "abc");
  EXPECT_EQ(truncateUTF8("ab\xC3\xA9", 3), "ab");  // é would be cut in half
  // The limit is in bytes. Each character takes three, so 4 bytes hold the first one whole, and
  // the single byte left over is dropped.
  EXPECT_EQ(truncateUTF8("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
}

TEST(Base64, Padding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // Three bytes fill four characters without padding. 00 FF 10 splits into the six-bit values 0,
  // 15, 60 and 16, which are "A", "P", "8" and "Q".
  EXPECT_EQ(base64Encode(std::string("\x00\xff\x10", 3)), "AP8Q");
}

}  // namespace
}  // namespace velmo
