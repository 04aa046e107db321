// The stop sequence's two halves, run on the orchestrator's pool. Neither
// can fail: every step ignores what it cannot do, so the program always ends.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/session/session.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/stream/pane.h"
#include "internal/telemetry/telemetry.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::stream {
namespace {

std::string endEventBody(const std::string& streamID, const std::vector<std::string>& stopMessage) {
  // Written by the owner or the agent, a summary may quote a secret: the
  // protocol's client redacts these texts.
  auto text = [&](size_t i) { return i < stopMessage.size() ? stopMessage[i] : std::string(); };
  const protocol::SessionEvent event{.Event = protocol::kEndEvent,
                                     .StreamID = streamID,
                                     .Message = text(0),
                                     .Conclusion = text(1),
                                     .GitCommit = text(2),
                                     .GitBranch = text(3),
                                     .JobID = config::Current()->jobId};
  return jsonutil::Encode(event);
}

// The server this stream registered at. Its own session file names it (and
// follows a server change made while live); another running stream's file
// and then the configured host are the fall-backs.
std::string endEventHost(const std::string& streamID) {
  if (auto path = session::SessionFilePath(streamID)) {
    if (auto own = session::ReadSessionFile(*path); own && !own->ServerHost.empty()) return own->ServerHost;
  }
  if (auto active = session::FindActiveSession(); active && !active->ServerHost.empty()) return active->ServerHost;
  return util::GetServerHost();
}

}  // namespace

void BeginStop(const std::string& sessionName, const std::string& streamID,
               const std::vector<types::PaneInfo>& panes, const std::vector<std::string>& stopMessage,
               std::chrono::milliseconds eventTimeout) {
  auto span = telemetry::Tracer().Start("orvane.stream.stop");
  span.SetAttribute("stream.id", streamID);

  // The end is told first, so the viewers see it at once; the server still
  // takes the agent's last metadata after the end, which is what the grace
  // period that follows waits for. The answer does not matter: the stream
  // ends here whatever the server says.
  (void)protocol::Send({.host = endEventHost(streamID)}, protocol::Call::kSessionEvent,
                       endEventBody(streamID, stopMessage), eventTimeout);

  // No key acts while the stream stops, so the bars that offer them go. It
  // also keeps them from the viewers: the owner, once gone, no longer sizes
  // the windows; the viewers' clients do, which are the agent pane's size,
  // and the pane then fills the window.
  for (const auto& p : panes) tmux::KillOtherPanes(sessionName, p.PaneId);
}

void FinishStop(int64_t pid, const std::string& sessionName, const std::string& streamID,
                const std::vector<types::PaneInfo>& panes, bool keepTmux) {
  session::DeleteSessionFile(streamID);
  if (auto dir = session::TranscriptCursorDir(streamID)) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }

  for (const auto& p : panes) EndTerminalServer(p.TtydPID);
  EndTerminalServer(pid);

  if (!keepTmux) {
    for (const auto& p : panes) tmux::KillSession(tmux::TtydSession(sessionName, p.PaneId));
    // Killing the stream's session ends the owner's attach, and with it the
    // orchestrator.
    tmux::KillSession(sessionName);
  }
}

}  // namespace orvane::stream
