// The two-line F-key bar under every agent window: pane tabs (when there is
// more than one pane) and the F-key chips, with a notice on the first line
// while a pane's relay is reconnecting to the server or a pane is off the
// air because its terminal server ended. It draws what the orchestrator's
// event stream says, when it says it, and ends only when tmux closes its
// pane.
#pragma once

#include <string>
#include <vector>

#include "internal/fkeybar/client.h"
#include "internal/fkeybar/messages.h"

namespace orvane::fkeybar {

struct BarModel {
  using Msg = fkeybar::Msg;

  int Width = 0;
  int Height = 0;
  std::vector<types::PaneStatus> Panes;
  std::vector<std::string> Reconnecting;  // pane ids
  std::vector<std::string> Failed;        // pane ids
  Client client;
  std::shared_ptr<EventFeed> feed;
  bool VSCode = false;

  explicit BarModel(Client c, bool vscode = false) : client(std::move(c)), feed(client.Events()), VSCode(vscode) {}

  Cmd Init();
  Cmd Update(const Msg& msg);
  std::string View() const;

  std::string renderPaneTabs() const;
  std::string renderNotice() const;
  std::string renderFKeyRow() const;
};

// The stream id is accepted for symmetry with the other screens and not used.
BarModel NewBarModel(const std::string& streamID);

}  // namespace orvane::fkeybar
