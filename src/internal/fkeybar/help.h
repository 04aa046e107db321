// The help screen: a static keyboard reference in the help window. It has
// nothing to wait for but keys and the window's size.
#pragma once

#include <string>

#include "internal/fkeybar/messages.h"

namespace orvane::fkeybar {

struct HelpModel {
  using Msg = fkeybar::Msg;

  int Width = 0;
  int Height = 0;
  bool VSCode = false;
  bool InStream = false;  // in a stream's session, not the lobby

  Cmd Init();
  Cmd Update(const Msg& msg);
  std::string View() const;
};

// In the stream's session when streamID is not empty, else in the lobby.
HelpModel NewHelpModel(const std::string& streamID);

}  // namespace orvane::fkeybar
