// The screens' only line to the orchestrator: HTTP over its control socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::fkeybar {

// Time limit for each whole request, reply body included: a hung
// orchestrator holds a screen's poll no longer than this.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

// The part of the /status reply the screens use; missing keys stay empty.
struct StatusResponse {
  std::string StreamID;  // streamId
  std::string URL;       // url
  std::string PinCode;   // pinCode
  int64_t Viewers = 0;   // viewers
  std::string Uptime;    // uptime, formatted by the orchestrator
  std::string Phase;     // phase: "menu", "starting" or "live"
  // reconnecting: the panes whose relay is away from the server (ids).
  std::vector<std::string> Reconnecting;
  // failed: the panes whose terminal server ended (ids): not broadcast.
  std::vector<std::string> Failed;
  int64_t MetadataDropped = 0;  // metadataDropped
  bool Redact = true;    // redact: whether secrets are hidden from the server
  int64_t Redactions = 0;  // redactions: how many so far
};

// The names of the panes whose ids are in ids, in the panes' order ("Main,
// Pane 2"); an id not among the panes is shown as itself.
std::string PaneNames(const std::vector<std::string>& ids, const std::vector<types::PaneStatus>& panes);

// Decodes a /status reply body; text that is not a JSON object (or null) is
// an error.
errors::Result<StatusResponse> DecodeStatus(std::string_view body);

// Holds no mutable state: the screens' commands share one from many threads.
class Client {
 public:
  explicit Client(std::string sockPath, std::chrono::milliseconds timeout = kRequestTimeout)
      : sockPath_(std::move(sockPath)), timeout_(timeout) {}

  errors::Result<StatusResponse> GetStatus() const;
  // The panes; none when the server answers null (no pane list yet).
  errors::Result<std::optional<std::vector<types::PaneStatus>>> GetPanes() const;
  // Acts like an F-key press; only transport errors are returned.
  errors::Status PostFKey(std::string_view key) const;
  // Asks the orchestrator to start a stream; only transport errors are returned.
  // claudeResumeID, when not empty, resumes that conversation in the main
  // pane.
  errors::Status PostStartStream(bool promptSharing, bool shareProjectInfo,
                                 const std::string& claudeResumeID = "") const;

  const std::string& SockPath() const { return sockPath_; }

 private:
  std::string sockPath_;
  std::chrono::milliseconds timeout_;
};

// A client for this home directory's control socket.
Client NewClient();

}  // namespace orvane::fkeybar
