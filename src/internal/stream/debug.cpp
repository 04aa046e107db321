/*
 * Writes printf-style lines to standard error exactly as formatted, adding no newline.
 */
#include "internal/stream/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvane::stream {

bool debugEnabled() {
  // Initialised once, even when threads race here; later environment changes go unseen.
  static const bool on = [] {
    const char* v = std::getenv("ORVANE_DEBUG");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

void logDebug(const char* format, ...) {
  if (!debugEnabled()) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

}  // namespace orvane::stream
