// The screens' only line to the orchestrator: HTTP over its control socket.
// What they draw comes from one /events stream each (EventFeed), read with a
// small client of our own: a screen process never loads libcurl for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::fkeybar {

// Time limit for each whole request, reply body included: a hung
// orchestrator holds a screen's request no longer than this.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
// While the orchestrator is away, a screen tries its event stream again
// this often.
inline constexpr std::chrono::milliseconds kReconnectInterval{1000};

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
  // uptimeSeconds: the stream's age when the line was sent (live only).
  std::optional<int64_t> UptimeSeconds;
  // wrongJoinCodes: wrong join codes tried, as the server reported (0: none).
  int64_t WrongJoinCodes = 0;
  bool NewPinPending = false;  // newPinPending: a new join code is on its way
  std::string NewPinError;     // newPinError: why the last request failed
  std::string StartError;      // startError: why the last start failed
};

// An init or status line of the event stream: the status and the panes
// (none when the orchestrator has no pane list yet).
struct StatusEvent {
  StatusResponse Status;
  std::optional<std::vector<types::PaneStatus>> Panes;
};

// Decodes one event line's JSON: a StatusEvent for "init" and "status",
// nullopt for the other kinds; text that is not a JSON object is an error.
errors::Result<std::optional<StatusEvent>> DecodeEvent(std::string_view line);

// One screen's /events stream. Next is called from one thread at a time (the
// screens' commands run one after the other).
class EventFeed {
 public:
  explicit EventFeed(std::string sockPath) : sockPath_(std::move(sockPath)) {}
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // The next init or status line, connecting first when not connected. An
  // error when the stream cannot be had or ends (the next call connects
  // again) or when stopFd became readable first.
  errors::Result<StatusEvent> Next(int stopFd);

 private:
  errors::Status connect();
  void disconnect();
  // Reads more of the stream into buf_; an error at its end or at stopFd.
  errors::Status fill(int stopFd);
  // The next whole event's data out of the body read so far, if any.
  std::optional<std::string> takeEvent();
  // Moves what arrived of the body from buf_ to body_ (undoing chunking).
  errors::Status unframe();

  std::string sockPath_;
  int fd_ = -1;
  bool headDone_ = false, chunked_ = false;
  std::string buf_;   // bytes read, not yet taken as head or body
  std::string body_;  // the event stream's text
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
  // A feed of this socket's event stream, not yet connected.
  std::shared_ptr<EventFeed> Events() const { return std::make_shared<EventFeed>(sockPath_); }
  // Acts like an F-key press; only transport errors are returned.
  errors::Status PostFKey(std::string_view key) const;
  // Asks the orchestrator to start a stream: an error when it cannot be
  // reached or refuses (its reason); how the start goes shows in the status.
  // claudeResumeID, when not empty, resumes that conversation in the main
  // pane.
  errors::Status PostStartStream(bool promptSharing, bool shareProjectInfo,
                                 const std::string& claudeResumeID = "") const;
  // Asks the orchestrator for a new join code; only transport errors are
  // returned (the outcome shows in the status).
  errors::Status PostNewPin() const;
  // Asks the orchestrator to stop: a broadcast ends, and in the lobby orvane
  // does. Only transport errors are returned.
  errors::Status PostStop() const;

  const std::string& SockPath() const { return sockPath_; }

 private:
  // A bodiless POST whose answer does not matter; only transport errors return.
  errors::Status post(const std::string& path) const;

  std::string sockPath_;
  std::chrono::milliseconds timeout_;
};

// A client for this home directory's control socket.
Client NewClient();

}  // namespace orvane::fkeybar
