#include "internal/serve/store.h"

#include <cstdio>

namespace orvane::serve {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS streams (
  id TEXT PRIMARY KEY, live INTEGER NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER NOT NULL,
  message TEXT NOT NULL, conclusion TEXT NOT NULL, pin_hash TEXT NOT NULL, snapshot TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS panes (
  stream_id TEXT NOT NULL, pane_id TEXT NOT NULL, columns INTEGER NOT NULL, rows INTEGER NOT NULL,
  screen BLOB NOT NULL, PRIMARY KEY (stream_id, pane_id));
CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, stream_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS records_stream ON records (stream_id, id);
CREATE TABLE IF NOT EXISTS chat (
  id INTEGER PRIMARY KEY, stream_id TEXT NOT NULL, username TEXT NOT NULL, text TEXT NOT NULL,
  timestamp INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chat_stream ON chat (stream_id, id);
CREATE TABLE IF NOT EXISTS transcript_lines (
  id INTEGER PRIMARY KEY, stream_id TEXT NOT NULL, kind TEXT NOT NULL, line TEXT NOT NULL);
)sql";

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  void run(const char* what) {
    if (int rc = step(); rc != SQLITE_DONE)
      std::fprintf(stderr, "[serve] store: %s: %s\n", what, sqlite3_errstr(rc));
  }
  std::string col(int i) {
    const void* p = sqlite3_column_blob(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  int64_t colNum(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

errors::Error sqlError(sqlite3* db, const std::string& what) {
  return errors::New(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

errors::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    auto err = sqlError(db, "cannot open " + path);
    sqlite3_close(db);
    return tl::unexpected(err);
  }
  sqlite3_busy_timeout(db, 5000);
  const char* setup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema};
  for (const char* sql : setup) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto err = sqlError(db, "cannot prepare " + path);
      sqlite3_close(db);
      return tl::unexpected(err);
    }
  }
  return std::unique_ptr<Store>(new Store(db));
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() { Close(); }

errors::Result<std::vector<LoadedStream>> Store::Load(size_t max_records, size_t max_chat) {
  std::vector<LoadedStream> out;
  Stmt streams(db_,
               "SELECT id, live, started_at, ended_at, message, conclusion, pin_hash, snapshot FROM streams "
               "ORDER BY started_at");
  if (!streams.ok()) return tl::unexpected(sqlError(db_, "cannot read streams"));
  while (streams.step() == SQLITE_ROW) {
    LoadedStream s;
    s.row = {.id = streams.col(0),
             .live = streams.colNum(1) != 0,
             .started_at = streams.colNum(2),
             .ended_at = streams.colNum(3),
             .message = streams.col(4),
             .conclusion = streams.col(5),
             .pin_hash = streams.col(6),
             .snapshot = streams.col(7)};
    Stmt panes(db_, "SELECT pane_id, columns, rows, screen FROM panes WHERE stream_id = ?");
    panes.text(1, s.row.id);
    while (panes.step() == SQLITE_ROW)
      s.panes.push_back({.pane_id = panes.col(0),
                         .columns = static_cast<int>(panes.colNum(1)),
                         .rows = static_cast<int>(panes.colNum(2)),
                         .screen = panes.col(3)});
    Stmt records(db_,
                 "SELECT body FROM (SELECT id, body FROM records WHERE stream_id = ? ORDER BY id DESC LIMIT ?) "
                 "ORDER BY id");
    records.text(1, s.row.id).num(2, static_cast<int64_t>(max_records));
    while (records.step() == SQLITE_ROW) s.records.push_back(records.col(0));
    Stmt chat(db_,
              "SELECT username, text, timestamp FROM (SELECT * FROM chat WHERE stream_id = ? ORDER BY id DESC "
              "LIMIT ?) ORDER BY id");
    chat.text(1, s.row.id).num(2, static_cast<int64_t>(max_chat));
    while (chat.step() == SQLITE_ROW)
      s.chat.push_back({.username = chat.col(0), .text = chat.col(1), .timestamp = chat.colNum(2)});
    out.push_back(std::move(s));
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!writer_.joinable() && !stop_) writer_ = std::thread([this] { writerLoop(); });
  return out;
}

void Store::SaveStream(const StreamRow& row) {
  enqueue([row](sqlite3* db) {
    Stmt s(db,
           "INSERT INTO streams (id, live, started_at, ended_at, message, conclusion, pin_hash, snapshot) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET live = excluded.live, "
           "started_at = excluded.started_at, ended_at = excluded.ended_at, message = excluded.message, "
           "conclusion = excluded.conclusion, pin_hash = excluded.pin_hash, snapshot = excluded.snapshot");
    s.text(1, row.id).num(2, row.live).num(3, row.started_at).num(4, row.ended_at).text(5, row.message);
    s.text(6, row.conclusion).text(7, row.pin_hash).text(8, row.snapshot).run("save stream");
  });
}

void Store::SavePane(const std::string& stream, const PaneRow& pane) {
  enqueue([stream, pane](sqlite3* db) {
    Stmt s(db,
           "INSERT OR REPLACE INTO panes (stream_id, pane_id, columns, rows, screen) VALUES (?, ?, ?, ?, ?)");
    s.text(1, stream).text(2, pane.pane_id).num(3, pane.columns).num(4, pane.rows).blob(5, pane.screen);
    s.run("save pane");
  });
}

void Store::AddRecord(const std::string& stream, std::string json) {
  enqueue([stream, json = std::move(json)](sqlite3* db) {
    Stmt s(db, "INSERT INTO records (stream_id, body) VALUES (?, ?)");
    s.text(1, stream).text(2, json).run("add record");
  });
}

void Store::AddChat(const std::string& stream, const ChatRow& line) {
  enqueue([stream, line](sqlite3* db) {
    Stmt s(db, "INSERT INTO chat (stream_id, username, text, timestamp) VALUES (?, ?, ?, ?)");
    s.text(1, stream).text(2, line.username).text(3, line.text).num(4, line.timestamp).run("add chat");
  });
}

void Store::AddTranscriptLines(const std::string& stream,
                               std::vector<std::pair<std::string, std::string>> lines) {
  enqueue([stream, lines = std::move(lines)](sqlite3* db) {
    Stmt s(db, "INSERT INTO transcript_lines (stream_id, kind, line) VALUES (?, ?, ?)");
    for (const auto& [kind, line] : lines) {
      s.text(1, stream).text(2, kind).text(3, line).run("add transcript line");
      s.reset();
    }
  });
}

void Store::enqueue(Op op) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;
    queue_.push_back(std::move(op));
    ++queued_;
  }
  wake_.notify_one();
}

void Store::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t target = queued_;
  if (!writer_.joinable()) return;
  done_.wait(lk, [&] { return committed_ >= target; });
}

void Store::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_ && !db_) return;
    stop_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // Whatever was queued without a writer (Load never ran) is written now.
  std::deque<Op> rest;
  {
    std::lock_guard<std::mutex> lk(mu_);
    rest.swap(queue_);
  }
  if (db_) {
    for (auto& op : rest) op(db_);
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void Store::writerLoop() {
  for (;;) {
    std::deque<Op> batch;
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      batch.swap(queue_);
    }
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    for (auto& op : batch) op(db_);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      std::fprintf(stderr, "[serve] store: commit: %s\n", sqlite3_errmsg(db_));
    {
      std::lock_guard<std::mutex> lk(mu_);
      committed_ += batch.size();
    }
    done_.notify_all();
  }
}

}  // namespace orvane::serve
