/*
 * Maps the package's records to and from JSON. Each constexpr table ties JSON keys to struct
 * members, and the macros near the end make a record's conversions from its table. The optional
 * pane list has no table: it is converted by hand, one element at a time through the PaneStatus
 * conversions, so that null and an empty array stay distinct.
 */
#include "internal/types/records.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace orvane::types {
namespace {

// The record holds a pid in an int64_t; this bounds it to a signed 32-bit value, so 2147483647 is
// in range and 2147483648 is not.
constexpr int64_t kMaxPid = INT32_MAX;

using jsonutil::Field;
using jsonutil::kMaxUnixSeconds;
using jsonutil::OmitEmpty;
using jsonutil::Ranged;
using jsonutil::Record;

constexpr auto kPaneStatus = Record("pane status",
    Field("paneId", &PaneStatus::PaneId),
    Field("name", &PaneStatus::Name),
    Field("active", &PaneStatus::Active));

constexpr auto kSessionFilePaneEntry = Record("pane entry",
    Field("paneId", &SessionFilePaneEntry::PaneId),
    Field("claudeSessionId", &SessionFilePaneEntry::ClaudeSessionID));

constexpr auto kSessionFile = Record("session file",
    Field("streamId", &SessionFile::StreamID),
    Field("serverHost", &SessionFile::ServerHost),
    Field("workspace", &SessionFile::Workspace),
    OmitEmpty("owner", &SessionFile::Owner),
    Field("project", &SessionFile::Project),
    Ranged("startedAt", &SessionFile::StartedAt, 0, kMaxUnixSeconds),
    Ranged("pid", &SessionFile::PID, 0, kMaxPid),
    OmitEmpty("claudeSessionId", &SessionFile::ClaudeSessionID),
    OmitEmpty("panes", &SessionFile::Panes),
    OmitEmpty("nextPane", &SessionFile::NextPane));

constexpr auto kChatMsg = Record("chat message",
    Field("type", &ChatMsg::Type),
    OmitEmpty("username", &ChatMsg::Username),
    OmitEmpty("text", &ChatMsg::Text),
    OmitEmpty("streamId", &ChatMsg::StreamID),
    OmitEmpty("timestamp", &ChatMsg::Timestamp),
    OmitEmpty("count", &ChatMsg::Count));

constexpr auto kPendingImage = Record("pending image",
    Field("imageId", &PendingImage::ImageID),
    Field("imageData", &PendingImage::ImageData),
    Field("caption", &PendingImage::Caption),
    Field("timestamp", &PendingImage::Timestamp));

// A template because json and ordered_json are different types; both FromJson overloads for pane
// lists forward here.
template <class J>
errors::Status decodePanes(const J& j, std::optional<std::vector<PaneStatus>>& out) {
  // Whatever the caller had in out is dropped first, even when decoding then fails.
  out.reset();
  if (j.is_null()) return {};
  if (!j.is_array()) return errors::Fail("cannot decode pane list: expected an array", errors::Kind::kInvalid);
  out.emplace();
  for (const auto& item : j) {
    PaneStatus p;
    // Stops at the first bad element. Entries before it stay in out: a good pane followed by a bad
    // one returns the error with one pane in the list, so callers must check the status.
    if (auto st = FromJson(item, p); !st) return st;
    out->push_back(std::move(p));
  }
  return {};
}

}  // namespace

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kMenu: return "menu";
    case Phase::kStarting: return "starting";
    case Phase::kLive: return "live";
    case Phase::kStopping: return "stopping";
  }
  // Reached only by a value outside the enumerators.
  return "menu";
}

ordered_json ToJson(const std::optional<std::vector<PaneStatus>>& panes) {
  if (!panes) return nullptr;
  ordered_json j = ordered_json::array();
  for (const auto& p : *panes) j.push_back(ToJson(p));
  return j;
}

ORVANE_JSON_RECORD_DEFINE(PaneStatus, kPaneStatus)
ORVANE_JSON_RECORD_DEFINE(SessionFilePaneEntry, kSessionFilePaneEntry)
ORVANE_JSON_RECORD_DEFINE(SessionFile, kSessionFile)
ORVANE_JSON_RECORD_DEFINE(ChatMsg, kChatMsg)
ORVANE_JSON_RECORD_DEFINE(PendingImage, kPendingImage)

errors::Status FromJson(const ordered_json& j, std::optional<std::vector<PaneStatus>>& out) { return decodePanes(j, out); }
errors::Status FromJson(const json& j, std::optional<std::vector<PaneStatus>>& out) { return decodePanes(j, out); }

}  // namespace orvane::types
