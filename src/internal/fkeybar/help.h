// The help screen: a static keyboard reference in the help window.
#pragma once

#include <string>

#include "internal/fkeybar/messages.h"

namespace orvane::fkeybar {

// The help screen's tick: it changes nothing, it only keeps a timer alive.
inline constexpr std::chrono::seconds kHelpTickInterval{30};

struct HelpModel {
  using Msg = fkeybar::Msg;

  int Width = 0;
  int Height = 0;
  bool VSCode = false;

  Cmd Init();
  Cmd Update(const Msg& msg);
  std::string View() const;
};

HelpModel NewHelpModel();

}  // namespace orvane::fkeybar
