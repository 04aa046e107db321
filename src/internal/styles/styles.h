// The screens' shared look: two colours, the named styles built from them,
// and the key chip (a key in reverse video followed by its action).
// The styles are constants: built before main and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "termstyle/termstyle.h"

namespace orvane::styles {

// Also the tmux status bars' background (written there as this text).
inline constexpr std::string_view AccentColor = "#FF6B00";
inline constexpr std::string_view SuccessColor = "#00FF88";

inline const termstyle::Style FKeyLabel = termstyle::Style().Reverse();
inline const termstyle::Style FKeyAction =
    termstyle::Style().Foreground(termstyle::Hex(AccentColor));

// Composed by the screens: titles and labels, rules and hints, the live
// indicator, section headings, key names in the help screen.
inline const termstyle::Style Title =
    termstyle::Style().Foreground(termstyle::Hex(AccentColor)).Bold();
inline const termstyle::Style Dim = termstyle::Style().Faint();
inline const termstyle::Style Live =
    termstyle::Style().Foreground(termstyle::Hex(SuccessColor)).Bold();
inline const termstyle::Style Heading = termstyle::Style().Bold().Underline();
inline const termstyle::Style Key = Title;

// The key in FKeyLabel, directly followed by the action in FKeyAction; the
// caller puts any space at the start of the action (" Info").
std::string RenderFKeyEntry(std::string_view key, std::string_view action);
std::string RenderFKeyEntry(std::string_view key, std::string_view action,
                            termstyle::Profile profile);

}  // namespace orvane::styles
