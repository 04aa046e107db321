// Every limit `orvane serve` puts on what a peer may send or hold, in one
// place: a size, a time or a count that a hostile viewer, web page or flood
// could push is bounded here, and the code that enforces it names it.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/protocol/limits.h"

namespace orvane::serve {

using namespace std::chrono_literals;

// --- HTTP ---
inline constexpr auto kRequestTimeout = 30s;  // a request's header and body, and an idle keep-alive
inline constexpr auto kLinger = 2s;           // reading what a refused client still sends
inline constexpr size_t kMaxHeaderBytes = 16 << 10;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxSyncBodyBytes = 64 << 20;  // 200 transcript lines may carry images

// --- what a publisher posts ---
inline constexpr size_t kMaxRecordBytes = 1 << 20;  // one metadata record
inline constexpr size_t kMaxEndTextBytes = 64 << 10;
inline constexpr size_t kMaxRecordsKept = 5000;        // timeline in memory, per stream
inline constexpr size_t kMaxRecordsBytesKept = 16 << 20;  // and its bytes

// --- WebSocket frames and queues ---
inline constexpr size_t kMaxPublisherFrame = 1 << 20;
inline constexpr size_t kMaxViewerFrame = protocol::kMaxKeyboardMessageBytes;  // a viewer's keyboard message
inline constexpr size_t kMaxChatFrame = 16 << 10;
inline constexpr size_t kViewerQueueBytes = 1 << 20;
inline constexpr size_t kPublisherQueueBytes = 1 << 20;
inline constexpr size_t kChatQueueBytes = 1 << 20;
inline constexpr int kViewerSocketBuffer = 256 << 10;
inline constexpr auto kStalledViewer = 30s;  // a viewer whose write takes longer is dropped
inline constexpr auto kHandshakeTimeout = 30s;

// --- chat ---
inline constexpr size_t kMaxChatTextBytes = 2000;  // one chat line
inline constexpr size_t kMaxUsernameBytes = 64;
inline constexpr size_t kChatHistory = 100;  // chat lines a joiner gets

// --- streams ---
// Over these a start, or a relay's new stream or pane, is refused with 429:
// each live pane holds an emulator (a few hundred kilobytes).
inline constexpr size_t kMaxLiveStreams = 100;
inline constexpr size_t kMaxPanesPerStream = 32;
// Streams held in memory; past it, those that ended longest ago are left to
// the store (and a restart loads the newest only).
inline constexpr size_t kMaxStreamsKept = 2000;
// A page of the timeline (at least one record), and the streams a list
// names: a reader that stops reading holds no more than that.
inline constexpr size_t kTimelinePageBytes = 256 << 10;
inline constexpr size_t kMaxListedStreams = 500;
// The list's glance at each stream's screen: a few short lines for the first
// streams listed only, made again at most this often per pane.
inline constexpr int kPreviewLines = 6;
inline constexpr size_t kPreviewLineBytes = 160;
inline constexpr size_t kListedPreviews = 100;
inline constexpr auto kPreviewEvery = 2s;
// The project's owner, name and title a broadcaster gives a stream.
inline constexpr size_t kMaxAboutBytes = 200;

// --- the chat's pace ---
// A member may send a line a second, and a burst of five after a pause; a
// line over that is refused, and a member refused this many times in a row
// is closed.
inline constexpr auto kChatLineEvery = 1s;
inline constexpr int kChatBurst = 5;
inline constexpr int kChatRefusalsBeforeClose = 20;

// --- the server as a whole ---
inline constexpr auto kPersistEvery = 1s;  // screens written to the store
inline constexpr auto kShutdownGrace = 2s;  // for close frames on SIGINT/SIGTERM
// Connections (--max-connections, --max-per-address) and the idle time
// (--idle-timeout) are options: their defaults are in serve.h.

}  // namespace orvane::serve
