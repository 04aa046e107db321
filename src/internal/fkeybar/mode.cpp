/*
 * Reads the arguments in one pass and chooses the screen afterwards, so the order of flags does
 * not matter.
 */
#include "internal/fkeybar/mode.h"

namespace orvane::fkeybar {

Mode SelectMode(const std::vector<std::string>& args) {
  bool info = false, help = false;
  Mode m;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--info" || a == "--menu") {
      info = true;
    } else if (a == "--help-screen") {
      help = true;
    } else if (a == "--stream-id" && i + 1 < args.size()) {
      // Skips the value too, so "--stream-id --info" does not select info.
      m.streamID = args[++i];
    }
  }
  m.screen = help ? Screen::kHelp : (info ? Screen::kInfo : Screen::kBar);
  return m;
}

}  // namespace orvane::fkeybar
