// list_sessions and select_session: the running broadcasts as the session
// registry knows them, and the choice of the one share_image acts on.
#include <chrono>
#include <string>

#include "internal/mcp/internal.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::mcp {
namespace {

std::string uptimeSince(int64_t startedAt) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return FormatUptime(now - std::chrono::seconds(startedAt));
}

}  // namespace

std::string FormatUptime(std::chrono::seconds d) {
  int64_t s = d.count() < 0 ? 0 : d.count();
  int64_t h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

ToolResult ListSessions(const ServerState& state) {
  session::CleanStaleSessions();
  auto sessions = session::FindAllActiveSessions();
  if (sessions.empty()) return {"No active orvane sessions found.", false};
  std::string lines;
  for (const auto& sf : sessions) {
    if (!lines.empty()) lines += "\n";
    lines += "- **" + sf.StreamID + "**" +
             (sf.StreamID == state.selectedStreamID ? " (selected)" : "") + " \xe2\x80\x94 " +
             sf.ServerHost + " \xc2\xb7 " + sf.Project + " \xc2\xb7 up " +
             uptimeSince(sf.StartedAt) + " (pid " + std::to_string(sf.PID) + ")";
  }
  return {"Active sessions (" + std::to_string(sessions.size()) + "):\n" + lines, false};
}

ToolResult SelectSession(ServerState& state, const ordered_json& args) {
  std::string id = jsonutil::String(args, "stream_id");
  if (id.empty()) return {"stream_id is required", true};
  // A session whose orchestrator has gone may still be chosen, as long as
  // its file is there. An id that is no valid stream id has no file.
  auto sf = session::ResolveTargetSession(id);
  if (!sf) {
    auto path = session::SessionFilePath(id);
    if (path) sf = session::ReadSessionFile(*path);
    if (!path || !sf) return {"Session " + util::Quote(id) + " not found", true};
  }
  state.selectedStreamID = sf->StreamID;
  return {"Selected session: " + sf->StreamID + " (" + sf->ServerHost + " \xc2\xb7 " +
              sf->Project + ")",
          false};
}

}  // namespace orvane::mcp
