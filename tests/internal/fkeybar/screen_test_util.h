// Escape codes of the screens' styles in the 256-colour profile, written out
// so that expected screens do not reuse the code under test.
#pragma once

#include <string>

#include "termstyle/termstyle.h"

namespace orvane::fkeybar::screentest {

inline const std::string R = "\x1b[0m";
inline const std::string ACCENT = "\x1b[38;5;202m";
inline const std::string REV = "\x1b[7m";
inline const std::string DIM = "\x1b[2m";
inline const std::string TITLE = "\x1b[1;38;5;202m";
inline const std::string LIVE = "\x1b[1;38;5;48m";
inline const std::string HEAD = "\x1b[1;4m";

inline std::string chip(const std::string& key, const std::string& action) {
  return REV + key + R + (action.empty() ? "" : ACCENT + action + R);
}
inline std::string accent(const std::string& s) { return ACCENT + s + R; }
inline std::string dim(const std::string& s) { return DIM + s + R; }
inline std::string title(const std::string& s) { return TITLE + s + R; }
inline std::string key(const std::string& s) { return TITLE + s + R; }
inline std::string head(const std::string& s) { return HEAD + s + R; }

inline void Use256() { termstyle::SetProfile(termstyle::Profile::kANSI256); }

}  // namespace orvane::fkeybar::screentest
