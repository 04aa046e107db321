// The store's file, its schema, reading it back and the statements of each
// write. The queue and the writer thread are in store_writer.cpp.
#include "internal/serve/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/util/util.h"

namespace orvane::serve {
namespace {

// The health table holds one row, rewritten to find out whether a disk that
// failed takes writes again when no write is waiting.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS streams (
  id TEXT PRIMARY KEY, live INTEGER NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER NOT NULL,
  message TEXT NOT NULL, conclusion TEXT NOT NULL, pin_hash TEXT NOT NULL, snapshot TEXT NOT NULL,
  join_key TEXT NOT NULL DEFAULT '');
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
CREATE TABLE IF NOT EXISTS health (id INTEGER PRIMARY KEY, checked_at INTEGER NOT NULL);
)sql";

// Asks SQLite's table description for the column. The table name is pasted into the SQL text, so
// it has to be a constant of the code; only the column name is bound. A failed preparation also
// gives false.
bool hasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* s = nullptr;
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
  // SQLITE_STATIC makes no copy, which is enough because column outlives the statement finalized
  // below.
  sqlite3_bind_text(s, 1, column, -1, SQLITE_STATIC);
  const bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  return found;
}

// A prepared statement that finalizes itself. The first failure of the
// preparation or of a binding is what run() reports.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    // SQL that is empty or only a comment prepares successfully but yields no statement. Turning
    // that into an error keeps run() from reporting success for it.
    if (rc_ == SQLITE_OK && !s_) rc_ = SQLITE_ERROR;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return s_ != nullptr; }
  // Parameters count from 1, the columns of col() and colNum() from 0. SQLITE_TRANSIENT has SQLite
  // copy the bytes, so v may go away before the statement runs. An empty string still has a
  // non-null data pointer and is bound as an empty value, not as NULL, which the NOT NULL columns
  // would refuse.
  Stmt& text(int i, const std::string& v) {
    keep(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    keep(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& num(int i, int64_t v) {
    keep(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  // After a failed preparation this returns the failure code, which is not SQLITE_ROW, so a loop
  // reading rows ends at once.
  int step() { return s_ ? sqlite3_step(s_) : rc_; }
  // Needed between two runs of the same statement, since SQLite refuses new bindings on one that
  // has been stepped and not reset. Clearing the bindings turns a value forgotten in the next
  // round into NULL instead of repeating the last one. A failure held in rc_ stays.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Runs a statement that returns no rows: SQLITE_OK or the failure.
  int run() {
    // Stops before stepping, so a row with a missing binding is not written.
    if (rc_ != SQLITE_OK) return rc_;
    int rc = step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  std::string col(int i) {
    // The pointer is fetched before the length, the order SQLite advises, and the bytes are copied
    // because the next step invalidates them. Going by length keeps embedded zero bytes. NULL and
    // a zero-length blob both give a null pointer and so an empty string.
    const void* p = sqlite3_column_blob(s_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }
  int64_t colNum(int i) { return sqlite3_column_int64(s_, i); }

 private:
  void keep(int rc) {
    // Later results, good or bad, do not replace the first failure.
    if (rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Takes the message from the connection, so call it right after the failure, before closing db or
// running anything else on it. SQLite leaves db null only when it could not allocate the handle.
errors::Error sqlError(sqlite3* db, const std::string& what) {
  return errors::New(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

std::string octal(mode_t mode) {
  char buf[8];
  // Drops the file type bits and keeps the permissions: 040755 becomes "0755".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Makes the file at path (created when create, else only when it exists)
// a regular file that only its owner may read or write. Created here
// before SQLite opens it, the database file gives its -wal and -shm its own
// mode whatever the umask; those a crash left behind are tightened too.
errors::Status makePrivateFile(const std::string& path, bool create) {
  // O_NOFOLLOW refuses a symbolic link in the last place of the path, and O_NONBLOCK keeps the
  // open from hanging on a FIFO, which the type check below then rejects. The descriptor is used
  // from here on, so the check and the mode change concern the same file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    // A missing file counts as success when it was not to be created: there is nothing to tighten.
    if (!create && errno == ENOENT) return {};
    return errors::Fail("cannot open " + path + ": " + errors::Errno(errno));
  }
  struct stat st;
  // The mode is changed only when group or others hold some permission, and the owner's bits are
  // kept as they are: 0644 becomes 0600, while 0400 is left alone. Each message is built before
  // close(), which may overwrite errno.
  errors::Status result;
  if (fstat(fd, &st) != 0)
    result = errors::Fail("cannot stat " + path + ": " + errors::Errno(errno));
  else if (!S_ISREG(st.st_mode))
    result = errors::Fail(path + " is not a regular file");
  else if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0)
    result = errors::Fail("cannot make " + path + " private: " + errors::Errno(errno));
  close(fd);
  return result;
}

}  // namespace

// Creates the directory if needed and makes sure that only its owner can enter it. The value is
// empty when nothing had to change, otherwise a notice saying what was changed; an error means
// that the directory should not be used.
errors::Result<std::string> PrepareDataDir(const std::string& dir) {
  if (auto st = util::MakeDirs(dir, 0700); !st) return tl::unexpected(st.error());
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail("cannot open " + dir + ": " + errors::Errno(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    close(fd);
    return errors::Fail("cannot stat " + dir + ": " + errors::Errno(err));
  }
  errors::Result<std::string> result;
  const std::string mode = octal(st.st_mode);
  // Tested before the owner, so a directory of another user passes here as long as its mode is
  // closed to group and others.
  if ((st.st_mode & 077) == 0) {
    result = "";
  } else if (st.st_uid != geteuid()) {
    // Whoever owns it can read and replace what the server keeps there.
    result = errors::Fail(dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                          ") and is open to others (mode " + mode +
                          "): pass --data a directory of your own");
  } else if (fchmod(fd, 0700) != 0) {
    result = errors::Fail("cannot make " + dir + " private: " + errors::Errno(errno));
  } else {
    result = "data directory " + dir + " was open to others (mode " + mode + "), now 0700";
  }
  close(fd);
  return result;
}

errors::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
  // Has to come before sqlite3_open_v2, which would otherwise create the database with a mode that
  // depends on the umask. Only the empty suffix, the database itself, is created; the other two
  // are tightened if they exist.
  for (const char* suffix : {"", "-wal", "-shm"})
    if (auto st = makePrivateFile(path + suffix, *suffix == '\0'); !st) return tl::unexpected(st.error());
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // An empty vfs option selects SQLite's default. NOMUTEX means that SQLite does not serialize use
  // of this connection, so the threads sharing it must never use it at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
  // A failed open usually still hands back a handle, which holds the message and has to be closed.
  if (rc != SQLITE_OK) {
    auto err = sqlError(db, "cannot open " + path);
    sqlite3_close(db);
    return tl::unexpected(err);
  }
  // Waits up to five seconds for another connection's lock before reporting the database busy.
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode, synchronous=NORMAL does not sync at every commit: a power cut may lose the latest
  // commits but does not corrupt the file. The schema runs at every open and leaves existing
  // tables untouched, so a column added to it also needs an ALTER TABLE like the one below.
  const char* setup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema};
  for (const char* sql : setup) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto err = sqlError(db, "cannot prepare " + path);
      sqlite3_close(db);
      return tl::unexpected(err);
    }
  }
  // A file from before streams had join keys gets the column; its streams
  // take keyboard input again from their next start.
  if (!hasColumn(db, "streams", "join_key") &&
      sqlite3_exec(db, "ALTER TABLE streams ADD COLUMN join_key TEXT NOT NULL DEFAULT ''", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    auto err = sqlError(db, "cannot prepare " + path);
    sqlite3_close(db);
    return tl::unexpected(err);
  }
  return std::unique_ptr<Store>(new Store(db, std::move(options)));
}

// Reads everything back and then starts the writer thread. A failed read returns without starting
// it, and a later call does not start a second one.
errors::Result<std::vector<LoadedStream>> Store::Load(size_t max_records, size_t max_chat) {
  auto out = read(max_records, max_chat);
  if (!out) return out;
  // Only now, with every statement of the reading finalized: the writer
  // shares the connection, which SQLite does not lock (NOMUTEX).
  std::lock_guard<std::mutex> lk(mu_);
  if (!writer_.joinable() && !stop_) writer_ = std::thread([this] { writerLoop(); });
  return out;
}

errors::Result<std::vector<LoadedStream>> Store::read(size_t max_records, size_t max_chat) {
  std::vector<LoadedStream> out;
  Stmt streams(db_,
               "SELECT id, live, started_at, ended_at, message, conclusion, pin_hash, snapshot, join_key "
               "FROM streams ORDER BY started_at");
  // Only a failure to prepare this first statement is returned as an error.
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
             .snapshot = streams.col(7),
             .join_key = streams.col(8)};
    // The inner statements live for one round of the loop, so they are finalized before the next
    // stream is read, and all are gone when read() returns.
    Stmt panes(db_, "SELECT pane_id, columns, rows, screen FROM panes WHERE stream_id = ?");
    panes.text(1, s.row.id);
    while (panes.step() == SQLITE_ROW)
      s.panes.push_back({.pane_id = panes.col(0),
                         .columns = static_cast<int>(panes.colNum(1)),
                         .rows = static_cast<int>(panes.colNum(2)),
                         .screen = panes.col(3)});
    // The inner query picks the newest rows, the outer one puts them back in ascending order: with
    // ids 1 to 5 and a limit of 3 it picks 5, 4, 3 and returns 3, 4, 5. The chat query below works
    // the same way.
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
  return out;
}

// Writes the whole row, inserting it or overwriting every column but the id, so a later save of
// the same stream makes an earlier one redundant. The lambda holds its own copy of row and does
// not depend on the caller's.
void Store::SaveStream(const StreamRow& row, Done done) {
  const size_t bytes = row.id.size() + row.message.size() + row.conclusion.size() + row.pin_hash.size() +
                       row.snapshot.size() + row.join_key.size();
  enqueue({.what = "save stream",
           .apply =
               [row](sqlite3* db) {
                 Stmt s(db,
                        "INSERT INTO streams (id, live, started_at, ended_at, message, conclusion, pin_hash, "
                        "snapshot, join_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                        "live = excluded.live, started_at = excluded.started_at, ended_at = excluded.ended_at, "
                        "message = excluded.message, conclusion = excluded.conclusion, "
                        "pin_hash = excluded.pin_hash, snapshot = excluded.snapshot, join_key = excluded.join_key");
                 // The placeholders follow the column list of the INSERT; a new column needs its
                 // place here, in the update list and in the SELECT of read(). The flag live is
                 // stored as 0 or 1.
                 s.text(1, row.id).num(2, row.live).num(3, row.started_at).num(4, row.ended_at);
                 s.text(5, row.message).text(6, row.conclusion).text(7, row.pin_hash).text(8, row.snapshot);
                 s.text(9, row.join_key);
                 return s.run();
               },
           .key = "stream\n" + row.id,
           .bytes = bytes,
           .done = std::move(done)});
}

// Replaces the pane's row, found by stream and pane id together. The newlines in the key keep the
// parts apart: stream "a" with pane "bc" and stream "ab" with pane "c" get different keys.
void Store::SavePane(const std::string& stream, const PaneRow& pane, Done done) {
  enqueue({.what = "save pane",
           .apply =
               [stream, pane](sqlite3* db) {
                 Stmt s(db,
                        "INSERT OR REPLACE INTO panes (stream_id, pane_id, columns, rows, screen) "
                        "VALUES (?, ?, ?, ?, ?)");
                 s.text(1, stream).text(2, pane.pane_id).num(3, pane.columns).num(4, pane.rows);
                 return s.blob(5, pane.screen).run();
               },
           .key = "pane\n" + stream + "\n" + pane.pane_id,
           .bytes = stream.size() + pane.pane_id.size() + pane.screen.size(),
           .done = std::move(done)});
}

void Store::AddRecord(const std::string& stream, std::string json, Done done) {
  // Measured first, because the capture below moves json away. The key is empty here, as for chat
  // and transcript lines, since each of these writes adds rows rather than replacing one.
  const size_t bytes = stream.size() + json.size();
  enqueue({.what = "add record",
           .apply =
               [stream, json = std::move(json)](sqlite3* db) {
                 Stmt s(db, "INSERT INTO records (stream_id, body) VALUES (?, ?)");
                 return s.text(1, stream).text(2, json).run();
               },
           .key = {},
           .bytes = bytes,
           .done = std::move(done)});
}

void Store::AddChat(const std::string& stream, const ChatRow& line, Done done) {
  enqueue({.what = "add chat",
           .apply =
               [stream, line](sqlite3* db) {
                 Stmt s(db, "INSERT INTO chat (stream_id, username, text, timestamp) VALUES (?, ?, ?, ?)");
                 int rc = s.text(1, stream).text(2, line.username).text(3, line.text).num(4, line.timestamp).run();
                 if (rc != SQLITE_OK) return rc;
                 // A room keeps its newest lines only, however long it is talked in.
                 Stmt trim(db,
                           "DELETE FROM chat WHERE stream_id = ?1 AND id <= (SELECT id FROM chat WHERE stream_id = ?1 "
                           "ORDER BY id DESC LIMIT 1 OFFSET ?2)");
                 // OFFSET skips the lines to keep and finds the newest one to drop. If 3 were kept
                 // of ids 1 to 5, it would skip 5, 4, 3 and land on 2, deleting 1 and 2. Ids are
                 // shared by all streams and may have gaps within one, so they can't simply be
                 // subtracted. With too few lines the subquery is NULL and nothing is deleted.
                 return trim.text(1, stream).num(2, static_cast<int64_t>(kChatKeptPerStream)).run();
               },
           .key = {},
           .bytes = stream.size() + line.username.size() + line.text.size(),
           .done = std::move(done)});
}

void Store::AddTranscriptLines(const std::string& stream, std::vector<std::pair<std::string, std::string>> lines,
                               Done done) {
  size_t bytes = stream.size();
  // The fixed 16 makes even an empty line count: a stream id of 2 bytes and one line with 3 bytes
  // of kind and 10 of text give 31. Summed before lines is moved into the lambda.
  for (const auto& [kind, line] : lines) bytes += kind.size() + line.size() + 16;
  enqueue({.what = "add transcript lines",
           .apply =
               [stream, lines = std::move(lines)](sqlite3* db) {
                 Stmt s(db, "INSERT INTO transcript_lines (stream_id, kind, line) VALUES (?, ?, ?)");
                 // One prepared statement serves all lines. The first failure ends the loop and is
                 // returned; an empty list succeeds without writing.
                 for (const auto& [kind, line] : lines) {
                   if (int rc = s.text(1, stream).text(2, kind).text(3, line).run(); rc != SQLITE_OK) return rc;
                   s.reset();
                 }
                 return SQLITE_OK;
               },
           .key = {},
           .bytes = bytes,
           .done = std::move(done)});
}

// The writer's health probe, here beside the schema it writes.
bool Store::probe(errors::Error* cause) {
  // The fixed id makes each probe overwrite the same row, so the table does not grow however often
  // it runs.
  Stmt s(db_, "INSERT OR REPLACE INTO health (id, checked_at) VALUES (1, ?)");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (s.num(1, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()).run() == SQLITE_OK) return true;
  *cause = errors::New(sqlite3_errmsg(db_), errors::Kind::kUnavailable);
  // Autocommit is off while a transaction is open, so this ends one that the failure left behind,
  // and a later BEGIN does not fail inside it. It follows the copying of the message, which the
  // ROLLBACK would overwrite.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

}  // namespace orvane::serve
