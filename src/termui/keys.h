// Turning the bytes a terminal sends into key names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::termui {

// Key names: "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "insert", "delete", "enter", "tab", "shift+tab", "backspace", "esc", " "
// (the space bar), "f1".."f12", "ctrl+a".."ctrl+z" (but tab, enter), a
// printable character as itself (UTF-8), "alt+" before a key sent after ESC,
// and "ctrl+", "alt+", "shift+" before arrows and F-keys sent with xterm's
// modifier parameter. Unknown escape sequences are dropped.
class KeyParser {
 public:
  // Adds bytes and returns the keys they complete. Bytes that may still be
  // the start of a longer sequence are held back.
  std::vector<std::string> Feed(std::string_view bytes);
  // True when bytes are held back.
  bool Pending() const { return !buf_.empty(); }
  // No more bytes came in time: what is held back stands for itself (a lone
  // ESC is "esc", ESC and "[" is "alt+[").
  std::vector<std::string> Flush();

 private:
  std::vector<std::string> parse(bool final);
  std::string buf_;
};

}  // namespace orvane::termui
