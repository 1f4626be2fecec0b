// Error values and results.
//
// An Error is a message plus an optional kind. Layers add context with Wrap("context"), which
// reads "context: cause" - the outermost caller prints the whole chain once. Result<T> and
// Status carry either a value or an Error; errors never travel as exceptions between modules.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// The few error categories that callers must tell apart. Most errors are kNone.
enum class ErrorKind {
  kNone,
  kNotFound,          // a looked-up row or object does not exist
  kInvalidToken,      // bearer token rejected
  kDeadlineExceeded,  // the context's deadline passed
  kCanceled,          // the context was cancelled
  kUnavailable,       // a database could not be reached: connecting failed, or the server went away
  kTooLarge,          // a peer refused what was sent as too large (HTTP 413)
  kForbidden,         // a valid token whose holder may not use this server (HTTP 403)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // Returns "context: message", keeping the kind of the cause.
  Error Wrap(std::string_view context) const { return Error(fmt::format("{}: {}", context, message_), kind_); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds a failed Result/Status from a format string: return Fail("table {} does not exist", q).
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps the error of a failed result: return Fail(WrapErr(r, "reading file")).
inline Error WrapErr(const Error& e, std::string_view context) { return e.Wrap(context); }

}  // namespace velmo

template <>
struct fmt::formatter<velmo::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velmo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
