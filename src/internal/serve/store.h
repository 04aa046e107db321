// The server's SQLite file: streams, their panes' last screens, metadata
// records, chat lines and synced transcript lines.
//
// The event loop never waits for the disk: it queues writes, and one writer
// thread, owned by the Store and joined by Close, commits what has queued up
// in transactions (WAL journal, synchronous=NORMAL), so a crash loses at most
// the writes of the last moment and never leaves a corrupt file.
//
// A write may carry a completion, which the Store runs on the loop (through
// the post function it was given) once the commit's outcome is known: the
// caller applies the write and answers its client only then. When the disk
// fails (full, an I/O error), every waited-for write not yet committed is
// told so at once, and is forgotten: its client sends it again. Writes nobody
// waits for stay queued, within a bound of bytes (the oldest go first), and
// are tried again every second, and with each waited-for write, until the
// disk takes them. An op that SQLite refuses for good (a constraint) fails
// alone; the others of its transaction commit.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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
  std::string pin_hash;  // hex SHA-256 of the PIN, as the relay checks it; the PIN itself is never stored
  std::string snapshot;  // the relay's last plain-text capture
  std::string join_key;  // what viewers prove they know (see JoinKey); empty: no keyboard input
};

// Chat lines kept in the file per stream; older ones are deleted.
inline constexpr size_t kChatKeptPerStream = 10000;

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

// Whether writes reach the disk, for /healthz and the server's log.
struct StoreHealth {
  bool ok = true;             // the last attempt to write committed (or none failed yet)
  std::string cause;          // why the last attempt failed; "" when ok
  int64_t failing_since = 0;  // ms since the epoch when the failing began; 0 when ok
  size_t waiting = 0;         // writes queued or being written
  size_t waiting_bytes = 0;
  uint64_t dropped = 0;  // unwaited writes lost since Open: over the bound, or left at Close
  uint64_t refused = 0;  // writes SQLite refused for good (retrying cannot help)
};

// Runs a function on the event loop; the server's is boost::asio::post.
using Post = std::function<void(std::function<void()>)>;
// Told a write's outcome, on the loop. A failure's kind tells the cases
// apart: kUnavailable the disk (worth trying again later), kInvalid refused
// for good, kClosed the store was closing.
using Done = std::function<void(errors::Status)>;

struct StoreOptions {
  // Completions and on_change run through it; without it they run on the
  // writer thread. It must stay callable until Close returns.
  Post post;
  // Called (through post) when the store begins failing and when it
  // recovers, with the health at that moment.
  std::function<void(const StoreHealth&)> on_change;
  // Bound of the unwaited writes kept while the disk refuses them.
  size_t max_waiting_bytes = size_t{64} << 20;
  // A registered SQLite VFS to open the file with; "" the default one
  // (tests pass one whose writes can be made to fail).
  std::string vfs;
};

class Store {
 public:
  // Opens (creating) the file at path. The file, and its -wal and -shm,
  // are made 0600 whatever the umask: they hold PIN hashes and chat.
  static errors::Result<std::unique_ptr<Store>> Open(const std::string& path, StoreOptions options = {});
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads everything back and then starts the writer: the newest
  // max_records records and max_chat chat lines of each stream.
  errors::Result<std::vector<LoadedStream>> Load(size_t max_records, size_t max_chat);

  // Each write is queued and the call returns; done, when given, is told its
  // outcome on the loop. A stream's row and a pane's screen are replaced
  // whole: of unwaited ones only the newest queued version is kept.
  void SaveStream(const StreamRow& row, Done done = {});
  void SavePane(const std::string& stream, const PaneRow& pane, Done done = {});
  void AddRecord(const std::string& stream, std::string json, Done done = {});
  void AddChat(const std::string& stream, const ChatRow& line, Done done = {});
  // (kind, line) pairs of one sync request.
  void AddTranscriptLines(const std::string& stream, std::vector<std::pair<std::string, std::string>> lines,
                          Done done = {});

  // Makes the writer try everything queued before the call now and waits
  // for that attempt: ok when it all committed, else the disk's failure
  // (what did not fit stays queued). Returns at once before Load.
  errors::Status Flush();
  // Writes what it can, trying again for a short while if the disk fails,
  // stops the writer and closes the file; an error counts what was lost.
  // Later writes fail with kClosed. Idempotent.
  errors::Status Close();

  // Thread-safe.
  StoreHealth Health() const;

 private:
  // One write: apply runs its statements and returns SQLite's result.
  struct Op {
    const char* what;
    std::function<int(sqlite3*)> apply;
    std::string key;  // a whole-row replacement: a newer unwaited op of the key supersedes it
    size_t bytes = 0;
    Done done;
  };
  using Queue = std::list<Op>;
  struct Outcome;
  using Completions = std::vector<std::pair<Done, errors::Status>>;

  Store(sqlite3* db, StoreOptions options);
  errors::Result<std::vector<LoadedStream>> read(size_t max_records, size_t max_chat);
  void enqueue(Op op);
  Queue::iterator insert(Queue::iterator pos, Op op);
  void dropOverBound();
  void writerLoop();
  void writePass();
  Outcome commit(std::vector<Op>& chunk);
  bool probe(errors::Error* cause);
  void settle(std::vector<Op>& chunk, Outcome& outcome);
  void failing(const errors::Error& cause, std::optional<StoreHealth>& change);
  void recovered(std::optional<StoreHealth>& change);
  StoreHealth healthLocked() const;
  void deliver(Completions done, std::optional<StoreHealth> change);

  sqlite3* db_;
  const StoreOptions options_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;    // the writer's: work, Flush or Close
  std::condition_variable passed_;  // Flush's: a pass ended
  Queue queue_;
  std::unordered_map<std::string, Queue::iterator> latest_;  // key -> its unwaited op in queue_
  size_t bytes_ = 0;                                         // of queue_
  size_t in_flight_ = 0;                                     // ops taken for a transaction
  size_t in_flight_bytes_ = 0;
  bool kick_ = false;  // a write or Flush wants a pass now
  bool stop_ = false;
  bool closed_ = false;
  bool exited_ = false;  // the writer has returned
  bool failing_ = false;
  errors::Error cause_;
  int64_t failing_since_ = 0;
  uint64_t dropped_ = 0;
  uint64_t refused_ = 0;
  uint64_t started_ = 0;  // passes begun
  uint64_t passes_ = 0;   // passes ended
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::steady_clock::time_point close_by_;
  std::thread writer_;
};

// Makes dir (and its missing parents) the server's data directory, private
// to this user: a new one is 0700; an existing one of this user's that
// others may enter is tightened to 0700, and the returned note says so for
// the caller to print ("" when nothing changed); one of another user's that
// others may enter is refused, naming it and the fix.
errors::Result<std::string> PrepareDataDir(const std::string& dir);

}  // namespace orvane::serve
