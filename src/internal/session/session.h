// The tool's home directory, the registry of running broadcasts (one JSON file
// per stream under <home>/sessions) and the discovery of the Claude Code
// transcripts of the current project.
//
// Several processes use the registry at once without any lock: files are
// replaced whole by rename, so a reader sees an old or a new file, never a
// part of one. A stream id read from disk or given by a caller is accepted
// only when util::ValidStreamID holds, since it becomes part of paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::session {

// --- home directory ---

// <base>/.orvane, where base is ORVANE_HOME when set and not empty, else HOME;
// ".orvane" when neither is known. Creates nothing.
std::string OrvaneDir();
// <home>/sessions
std::string SessionsDir();
// Creates the home directory and its sessions and transcripts directories,
// each 0700, and makes private those of them that an earlier orvane left
// open to others (0755); failures are ignored (the writes that follow report
// them).
void MakeHome();
// <home>/transcripts/<streamId>: the hook handlers' transcript cursors and
// stop-block counter, removed whole when the stream stops.
errors::Result<std::string> TranscriptCursorDir(std::string_view streamId);
// <home>/sessions/<streamId>.json
errors::Result<std::string> SessionFilePath(std::string_view streamId);

// True when signal 0 can be sent to pid (it exists and we may signal it).
bool ProcessAlive(int64_t pid);

// --- session files ---

// Replaces the stream's file whole (creating the sessions directory).
errors::Status WriteSessionFile(const types::SessionFile& sf);
// Removes the stream's file; failures (and invalid ids) are ignored.
void DeleteSessionFile(std::string_view streamId);
// Reads and decodes one file; a file whose streamId is not a valid stream id
// is an error like any undecodable one.
errors::Result<types::SessionFile> ReadSessionFile(const std::string& path);

// The file whose workspace is dir or a parent of dir, the newest startedAt
// winning (the first in name order on a tie). No liveness test.
std::optional<types::SessionFile> FindSessionByWorkspace(std::string_view dir);
// The first file in name order whose pid is above 0 and alive.
std::optional<types::SessionFile> FindActiveSession();
// Every file, in name order, whose pid is above 1 and alive.
std::vector<types::SessionFile> FindAllActiveSessions();
// Deletes every .json file that is unreadable, has a pid of 1 or less, or
// whose process is gone.
void CleanStaleSessions();
// The session a tool call acts on: the selected one if it runs, else the only
// running one; otherwise an error saying why.
errors::Result<types::SessionFile> ResolveTargetSession(std::string_view selected);

// --- Claude Code transcripts ---

// The git top-level directory of the working directory, or the working
// directory itself outside a work tree; empty when it cannot be determined.
std::string WorkspaceDir();
// CLAUDE_CONFIG_DIR when set, else <HOME>/.claude; empty when neither is known.
std::string ClaudeConfigDir();
// Claude Code's name for a project's transcript directory: every character
// that is not an ASCII letter or digit becomes "-".
std::string ClaudeProjectKey(std::string_view path);
// <config>/projects/<key of WorkspaceDir()>; empty when unknown.
std::string ClaudeProjectDir();
// Whether Claude Code keeps a transcript of the conversation id, in any
// project (<config>/projects/*/<id>.jsonl).
bool ClaudeTranscriptExists(std::string_view id);
// Summaries of the current project's transcripts, newest first.
std::vector<types::ClaudeSessionInfo> ScanClaudeSessions();
// The same for a given transcript directory.
std::vector<types::ClaudeSessionInfo> ScanClaudeSessionsIn(const std::string& dir);

// "just now", "5 mins ago", "1 hour ago", "3 days ago".
std::string RelativeTime(std::chrono::system_clock::time_point t);
std::string RelativeTime(std::chrono::system_clock::time_point t,
                         std::chrono::system_clock::time_point now);

}  // namespace orvane::session
