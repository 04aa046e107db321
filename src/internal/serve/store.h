// The server's SQLite file: streams, their panes' last screens, metadata
// records, chat lines and synced transcript lines.
//
// The event loop never waits for the disk: it queues writes, and one writer
// thread, owned and joined by the Store, commits whatever has queued up in one
// transaction (WAL journal, synchronous=NORMAL), so a crash loses at most the
// writes of the last moment and never leaves a corrupt file.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace orvane::serve {

struct StreamRow {
  std::string id;
  bool live = false;
  int64_t started_at = 0;  // ms since the epoch
  int64_t ended_at = 0;
  std::string message;
  std::string conclusion;
  std::string pin_hash;  // hex SHA-256 of the PIN; the PIN itself is never stored
  std::string snapshot;  // the relay's last plain-text capture
};

struct PaneRow {
  std::string pane_id;
  int columns = 0;
  int rows = 0;
  std::string screen;  // the rendered screen (see RenderGrid)
};

struct ChatRow {
  std::string username;
  std::string text;
  int64_t timestamp = 0;
};

struct LoadedStream {
  StreamRow row;
  std::vector<PaneRow> panes;
  std::vector<std::string> records;  // JSON texts, oldest first
  std::vector<ChatRow> chat;         // oldest first
};

class Store {
 public:
  static errors::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads everything back (before the writer has anything to do): the newest
  // max_records records and max_chat chat lines of each stream.
  errors::Result<std::vector<LoadedStream>> Load(size_t max_records, size_t max_chat);

  void SaveStream(const StreamRow& row);
  void SavePane(const std::string& stream, const PaneRow& pane);
  void AddRecord(const std::string& stream, std::string json);
  void AddChat(const std::string& stream, const ChatRow& line);
  // (kind, line) pairs of one sync request.
  void AddTranscriptLines(const std::string& stream, std::vector<std::pair<std::string, std::string>> lines);
  // Waits until everything queued before the call is committed.
  void Flush();
  // Flushes, stops the writer and closes the file. Idempotent.
  void Close();

 private:
  using Op = std::function<void(sqlite3*)>;
  explicit Store(sqlite3* db);
  void enqueue(Op op);
  void writerLoop();

  sqlite3* db_;
  std::mutex mu_;  // guards queue_, stop_, queued_, committed_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Op> queue_;
  bool stop_ = false;
  uint64_t queued_ = 0;     // ops ever queued
  uint64_t committed_ = 0;  // ops ever committed (or failed)
  std::thread writer_;
};

}  // namespace orvane::serve
