// Pieces of the MCP server shared by its files and reached by its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace orvane::mcp {

using jsonutil::ordered_json;

// The one piece of state the server keeps for its life.
struct ServerState {
  // Starts as ORVANE_STREAM_ID; only select_session changes it. It decides
  // where share_image posts and which line list_sessions marks.
  std::string selectedStreamID;
};

// What a known tool yields; protocol faults never come this way.
struct ToolResult {
  std::string text;
  bool isError = false;
};

// --- tools.cpp ---

// The tools/list table, in the order the agent sees it.
ordered_json ToolTable();
bool IsKnownTool(std::string_view name);
// Runs a known tool with its arguments (any JSON; fields that are missing or
// of another type read as empty).
ToolResult CallTool(ServerState& state, std::string_view name, const ordered_json& args);

// --- image.cpp ---

// Larger files are refused: the image travels base64-encoded in one metadata
// message and sits in the orchestrator's memory until the owner decides.
inline constexpr size_t kMaxImageBytes = 10u << 20;

// From the file name's extension, case-insensitively; image/png by default.
std::string ImageMimeType(std::string_view path);
// The whole file, which must be a regular file of at most kMaxImageBytes.
errors::Result<std::string> ReadImageFile(const std::string& path);
// 8 lowercase hex digits from the system's secure random source.
std::string NewImageID();
// "data:<mime>;base64,<padded standard base64>"
std::string ImageDataURL(std::string_view mime, std::string_view bytes);
// The time limit of the post that carries an image of bodyBytes: the time a
// slow uplink (kSlowUplinkBytesPerSecond) needs for the body, on top of the
// limit of an ordinary metadata post. The largest image gets close to two
// minutes, where a fixed 10 s would time out on an ordinary home uplink.
inline constexpr size_t kSlowUplinkBytesPerSecond = 128u << 10;  // 1 Mbit/s
std::chrono::milliseconds ImagePostTimeout(size_t bodyBytes);
// Posts the image to the server first; a failed post is a tool error, and only
// an image the server took is queued for the owner's approval.
ToolResult ShareImage(const ServerState& state, const ordered_json& args);

// --- sessions.cpp ---

// Whole seconds as 45s, 2m5s, 1h0m3s; a negative span counts as 0s.
std::string FormatUptime(std::chrono::seconds d);
ToolResult ListSessions(const ServerState& state);
ToolResult SelectSession(ServerState& state, const ordered_json& args);

// --- environment.cpp ---

inline constexpr char kCredentialMask[] = "[redacted]";

// True for a variable name that, by the usual naming, holds a credential.
bool HoldsCredential(std::string_view name);
// NAME=value entries joined with "\n", credentials masked: values of
// credential-named variables whole, and the password of a URL's user part
// (scheme://user:password@host) in any value.
std::string DebugEnvText(const std::vector<std::string>& environ);

}  // namespace orvane::mcp
