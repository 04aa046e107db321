// The limits both ends of the protocol keep, and the viewer page with them:
// what one side sends, the other must not drop. A header of constants alone,
// so the server's own limits can name them.
#pragma once

#include <cstddef>

namespace orvane::protocol {

// The longest text of one keyboard message (an "input"'s data), in UTF-8
// bytes; a longer one is dropped whole by the server and the relay. The page
// (web/viewer-core.js, MAX_INPUT_BYTES) cuts what a viewer types into pieces
// of at most this.
inline constexpr size_t kMaxKeyboardTextBytes = 4096;
// A viewer's whole keyboard message as it arrives: the text JSON-escaped
// (the page sends no control character, so a quote or backslash is the most
// a byte grows, to two) and the rest of the message (type, pane id, proof).
inline constexpr size_t kMaxKeyboardMessageBytes = 2 * kMaxKeyboardTextBytes + 1024;

}  // namespace orvane::protocol
