// The package's debug output: lines go to standard error only when
// ORVANE_DEBUG was non-empty when the package first looked.
#pragma once

namespace orvane::stream {

bool debugEnabled();
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvane::stream
