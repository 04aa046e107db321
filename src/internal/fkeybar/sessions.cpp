/*
 * Turns the transcripts found by the session scan into resume list entries in the scan's order,
 * with ages relative to this call.
 */
#include "internal/fkeybar/info.h"
#include "internal/session/session.h"

namespace orvane::fkeybar {

std::vector<sessionEntry> ScanSessionEntries() {
  std::vector<sessionEntry> out;
  for (const auto& s : session::ScanClaudeSessions()) {
    out.push_back(sessionEntry{s.SessionID, s.FirstPrompt, session::RelativeTime(s.LastUpdated),
                               s.MessageCount});
  }
  return out;
}

}  // namespace orvane::fkeybar
