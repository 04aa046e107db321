// Error values: every fallible function returns Result<T>. An Error's message is
// the full text ("failed to x: cause"); the cause it wraps stays reachable so a
// caller can ask what went wrong underneath without parsing text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::errors {

// Kinds a caller may need to tell apart; most errors are kOther.
enum class Kind { kOther, kNotFound, kTimeout, kClosed, kUnavailable, kInvalid, kAlreadyRunning };

struct Error {
  std::string message;
  Kind kind = Kind::kOther;
  std::shared_ptr<const Error> cause;

  const std::string& what() const { return message; }
  // The innermost error of the chain (this one when it wraps nothing).
  const Error& Root() const;
  // True when this error or any error it wraps has the kind.
  bool Is(Kind k) const;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

Error New(std::string message, Kind kind = Kind::kOther);
// "context: cause", keeping cause inspectable and inheriting its kind.
Error Wrap(std::string_view context, Error cause);

// Shorthands for return statements: return Fail("bad input");
inline tl::unexpected<Error> Fail(std::string message, Kind kind = Kind::kOther) {
  return tl::unexpected<Error>(New(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(std::string_view context, Error cause) {
  return tl::unexpected<Error>(Wrap(context, std::move(cause)));
}
// The errno text of the calling thread's last failure, e.g. "No such file or directory".
std::string Errno(int err);

}  // namespace orvane::errors
