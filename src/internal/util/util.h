// Small stateless helpers several packages share: which broadcast server to
// talk to, the project's identity, stream ids and UUIDs, a free
// local port, environment filtering, file helpers and the debug log of the
// short-lived processes. Every function is safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvane::util {

// --- server host ---

// The host compiled in for when neither DEDEZUDU_SERVER nor TOLVERN_SERVER is set.
std::string DefaultServerHost();
// DEDEZUDU_SERVER, else TOLVERN_SERVER, else the default (empty counts as unset).
std::string GetServerHost();

// The longest pause between two reconnections to the broadcast server:
// ORVANE_RECONNECT_MAX_MS when it holds a whole number of milliseconds from
// 1 to fallback (it only shortens; tests use it for long outages), else
// fallback.
std::chrono::milliseconds ReconnectMaxDelay(std::chrono::milliseconds fallback);
// The broadcast server's URLs and links are the protocol's (internal/protocol).

// --- project identity ---

// From DEDEZUDU_PROJECT ("owner/name"), else the working directory's last
// element, else "unknown".
std::string GetProjectName();
// The part of DEDEZUDU_PROJECT before its first "/", else "default".
std::string GetProjectOwner();

// --- identifiers ---

// A stream id out of what a user typed: trimmed; a pasted http(s) link gives
// its last path piece. Nothing is validated here (see ValidStreamID).
std::string ExtractStreamID(std::string_view input);
// A stream id becomes part of file paths, tmux targets and tmux status texts,
// so only 1 to 64 ASCII letters, digits, "-" and "_" are accepted.
errors::Status ValidStreamID(std::string_view id);
// 8 characters of [a-z0-9]; public, not a secret.
std::string GenerateStreamID();
// An RFC 4122 version 4 UUID in lowercase 8-4-4-4-12 form.
std::string GenerateUUIDv4();
// Lowercase hex SHA-256: the keyboard PIN's hash, which the server that hands
// out the PIN and the relay that checks it must compute alike.
std::string SHA256Hex(std::string_view data);

// --- system ---

// A TCP port on 127.0.0.1 that was free a moment ago.
errors::Result<int> FindFreePort();
// env without the entries that begin with exclude + "=".
std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view exclude);
// True when stat() succeeds on the path.
bool FileExists(const std::string& path);

// --- files ---

// Replaces path whole: the bytes go to a new temporary file in the same
// directory (created with mode, exclusively) which is then renamed over path,
// so a concurrent reader sees the old or the new content, never a part.
// durable adds an fsync before the rename.
errors::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                               bool durable = false);
// The whole content of a regular file of at most max_bytes. The open never
// blocks (a FIFO in the file's place would hold the caller for ever) and,
// unless follow_link, refuses a symbolic link as the last element; anything
// but a regular file (a FIFO, a device such as /dev/zero, a directory) is an
// error, and so is a file past the bound, even one that grows while read.
// A missing file's error has kind kNotFound. identity, when given, receives
// the status of what was opened.
errors::Result<std::string> ReadFileBounded(const std::string& path, size_t max_bytes,
                                            bool follow_link = true, struct stat* identity = nullptr);
// Creates path and its missing parents with mode (before the umask); an
// existing directory is fine.
errors::Status MakeDirs(const std::string& path, mode_t mode);
// Lexical clean-up of a slash-separated path: duplicate and trailing
// separators, "." and resolvable ".." elements go; "" becomes ".".
std::string CleanPath(std::string_view path);

// --- text ---

// s as a double-quoted string with backslash escapes for quotes, backslashes
// and non-printable characters (for error messages that show user input).
std::string Quote(std::string_view s);

// --- debug log ---

// Whether ORVANE_DEBUG was non-empty when first asked; read once, so the
// orchestrator's packages agree for the whole run.
bool DebugEnabled();
// Writes to standard error only when DebugEnabled().
void Debugf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While ORVANE_DEBUG is set (asked at each call), appends "HH:MM:SS.mmm
// <message>\n" to the debug log, mode 0600, creating orvane's home (0700)
// when missing; never fails loudly. The file is opened per call without
// following a symbolic link.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The debug log's path: <ORVANE_HOME or HOME>/.orvane/debug.log unless a test
// moved it; empty when neither is known.
std::string DebugLogPath();
void SetDebugLogPathForTest(std::string path);

}  // namespace orvane::util
