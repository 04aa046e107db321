/*
 * Builds error chains in which each wrapper repeats its cause's text and kind and links to it, and
 * walks such chains from the outermost error inwards. It also turns errno values into text.
 */
#include "errors/errors.h"

#include <cstring>

namespace orvane::errors {

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

bool Error::Is(Kind k) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == k) return true;
  return false;
}

Error New(std::string message, Kind kind) { return Error{std::move(message), kind, nullptr}; }

Error Wrap(std::string_view context, Error cause) {
  Error e;
  e.message = std::string(context) + ": " + cause.message;
  e.kind = cause.kind;
  // Moves cause last, because the message and kind above are still read from it.
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Errno(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof buf);
#else
  if (strerror_r(err, buf, sizeof buf) != 0) return "error " + std::to_string(err);
  return buf;
#endif
}

}  // namespace orvane::errors
