// The store's queue and its writer thread.
//
// The loop queues ops (enqueue) and returns. The writer, started by Load and
// joined by Close, takes the queue from its front a transaction's worth at a
// time and commits it, each op inside a savepoint: an op that SQLite refuses
// for good (a constraint) is rolled back alone and the rest commits. Any
// other failure is the disk's (full, an I/O error, a busy or broken file):
// the transaction is rolled back, the waited-for ops of it and of the queue
// are told the failure, the unwaited ones go back to the queue's front, and
// the store is failing until a later attempt commits. While failing, the
// writer tries again every kRetryEvery and at each waited-for write or
// Flush; with nothing queued it rewrites the health row to learn when the
// disk recovers.
//
// mu_ guards the queue and the health; the writer never holds it across a
// SQLite call, and completions run through the loop's post, outside it.
#include <optional>

#include "internal/serve/store.h"

namespace orvane::serve {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryEvery = 1s;          // a failing disk is tried again this often
constexpr auto kCloseRetryFor = 2s;       // Close keeps trying a failing disk this long
constexpr auto kCloseRetryEvery = 100ms;  // and this often meanwhile
constexpr size_t kChunkBytes = 4u << 20;  // one transaction takes about this much of the queue
constexpr size_t kOpOverheadBytes = 128;  // an op's own memory beside its data

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// What fails again however often it is tried: the op itself is at fault.
// Everything else is the disk's or the file's trouble and may pass later.
bool refusedForGood(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

tl::unexpected<errors::Error> closedError() { return errors::Fail("store closed", errors::Kind::kClosed); }

}  // namespace

// A transaction's result: either the disk failed (nothing of it committed)
// or it committed but for the ops refused.
struct Store::Outcome {
  bool failed = false;
  errors::Error cause;
  std::vector<std::optional<errors::Error>> refused;  // per op
};

Store::Store(sqlite3* db, StoreOptions options) : db_(db), options_(std::move(options)) {}

Store::~Store() { (void)Close(); }

StoreHealth Store::Health() const {
  std::lock_guard<std::mutex> lk(mu_);
  return healthLocked();
}

StoreHealth Store::healthLocked() const {
  return {.ok = !failing_,
          .cause = failing_ ? cause_.message : std::string(),
          .failing_since = failing_ ? failing_since_ : 0,
          .waiting = queue_.size() + in_flight_,
          .waiting_bytes = bytes_ + in_flight_bytes_,
          .dropped = dropped_,
          .refused = refused_};
}

void Store::enqueue(Op op) {
  op.bytes += kOpOverheadBytes;
  Completions late;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) {
      if (op.done) late.emplace_back(std::move(op.done), closedError());
      else ++dropped_;
    } else {
      // A newer whole row makes a queued unwaited one pointless. A waited-for
      // one may still fail, so it neither supersedes nor is superseded.
      if (!op.key.empty() && !op.done) {
        if (auto it = latest_.find(op.key); it != latest_.end()) {
          bytes_ -= it->second->bytes;
          queue_.erase(it->second);
          latest_.erase(it);
        }
      }
      // While the disk fails, a waited-for write is tried at once so that
      // its caller hears soon; the others wait for the next retry rather
      // than each retrying the whole queue.
      const bool now = !failing_ || op.done;
      insert(queue_.end(), std::move(op));
      dropOverBound();
      kick_ = kick_ || now;
      if (!now) return;
    }
  }
  if (!late.empty()) return deliver(std::move(late), std::nullopt);
  wake_.notify_one();
}

Store::Queue::iterator Store::insert(Queue::iterator pos, Op op) {
  auto it = queue_.insert(pos, std::move(op));
  bytes_ += it->bytes;
  if (!it->key.empty() && !it->done) latest_[it->key] = it;
  return it;
}

void Store::dropOverBound() {
  for (auto it = queue_.begin(); bytes_ > options_.max_waiting_bytes && it != queue_.end();) {
    if (it->done) {  // answered at the next attempt, never dropped unanswered
      ++it;
      continue;
    }
    if (!it->key.empty()) latest_.erase(it->key);
    bytes_ -= it->bytes;
    ++dropped_;
    it = queue_.erase(it);
  }
}

errors::Status Store::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  // Close sets stop_ before it joins, so the writer is not being joined here.
  if (stop_ || !writer_.joinable()) return {};
  const uint64_t target = started_ + 1;
  kick_ = true;
  wake_.notify_one();
  passed_.wait(lk, [&] { return passes_ >= target || exited_; });
  if (failing_) return tl::unexpected(cause_);
  return {};
}

errors::Status Store::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {};
    closed_ = true;
    stop_ = true;
    close_by_ = std::chrono::steady_clock::now() + kCloseRetryFor;
    // Writes queued before any Load are written now.
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  }
  wake_.notify_one();
  writer_.join();
  Completions late;
  uint64_t lost = 0;
  errors::Error cause;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& op : queue_) {
      if (op.done) late.emplace_back(std::move(op.done), closedError());
      else ++lost;
    }
    dropped_ += lost;
    queue_.clear();
    latest_.clear();
    bytes_ = 0;
    cause = cause_;
  }
  deliver(std::move(late), std::nullopt);
  sqlite3_close(db_);
  db_ = nullptr;
  if (lost > 0) return errors::Fail(std::to_string(lost) + " writes not stored", cause);
  return {};
}

void Store::writerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  bool closing = false;  // a pass has run since Close asked
  for (;;) {
    if (!stop_) {
      auto due = [&] { return stop_ || kick_; };
      if (failing_) wake_.wait_until(lk, retry_at_, due);
      else wake_.wait(lk, due);
    }
    if (stop_) {
      if (queue_.empty()) break;
      if (closing) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= close_by_) break;
        wake_.wait_until(lk, std::min(close_by_, now + kCloseRetryEvery));
      }
      closing = true;
    }
    kick_ = false;
    ++started_;
    lk.unlock();
    writePass();
    lk.lock();
    ++passes_;
    if (failing_) retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
    passed_.notify_all();
  }
  exited_ = true;
  passed_.notify_all();
}

void Store::writePass() {
  bool wrote = false;
  for (;;) {
    std::vector<Op> chunk;
    {
      std::lock_guard<std::mutex> lk(mu_);
      size_t bytes = 0;
      while (!queue_.empty() && (chunk.empty() || bytes < kChunkBytes)) {
        Op& op = queue_.front();
        if (auto it = latest_.find(op.key); it != latest_.end() && it->second == queue_.begin()) latest_.erase(it);
        bytes += op.bytes;
        bytes_ -= op.bytes;
        chunk.push_back(std::move(op));
        queue_.pop_front();
      }
      in_flight_ = chunk.size();
      in_flight_bytes_ = bytes;
      if (chunk.empty() && (wrote || !failing_)) return;
    }
    if (chunk.empty()) {
      // Failing with nothing queued: is the disk back?
      errors::Error cause;
      const bool ok = probe(&cause);
      std::optional<StoreHealth> change;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ok ? recovered(change) : failing(cause, change);
      }
      return deliver({}, std::move(change));
    }
    wrote = true;
    Outcome outcome = commit(chunk);
    const bool failed = outcome.failed;
    settle(chunk, outcome);
    if (failed) return;
  }
}

Store::Outcome Store::commit(std::vector<Op>& chunk) {
  Outcome out;
  out.refused.resize(chunk.size());
  auto diskFailed = [&] {
    out.failed = true;
    out.cause = errors::New(sqlite3_errmsg(db_), errors::Kind::kUnavailable);
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    return out;
  };
  if (exec(db_, "BEGIN") != SQLITE_OK) return diskFailed();
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (exec(db_, "SAVEPOINT op") != SQLITE_OK) return diskFailed();
    const int rc = chunk[i].apply(db_);
    if (rc == SQLITE_OK) {
      if (exec(db_, "RELEASE op") != SQLITE_OK) return diskFailed();
      continue;
    }
    if (!refusedForGood(rc)) return diskFailed();
    out.refused[i] = errors::Wrap(std::string("cannot ") + chunk[i].what,
                                  errors::New(sqlite3_errmsg(db_), errors::Kind::kInvalid));
    if (exec(db_, "ROLLBACK TO op") != SQLITE_OK || exec(db_, "RELEASE op") != SQLITE_OK) return diskFailed();
  }
  if (exec(db_, "COMMIT") != SQLITE_OK) return diskFailed();
  return out;
}

void Store::settle(std::vector<Op>& chunk, Outcome& outcome) {
  Completions done;
  std::optional<StoreHealth> change;
  {
    std::lock_guard<std::mutex> lk(mu_);
    in_flight_ = 0;
    in_flight_bytes_ = 0;
    const auto front = queue_.begin();
    for (size_t i = 0; i < chunk.size(); ++i) {
      Op& op = chunk[i];
      if (outcome.refused[i]) {
        ++refused_;
        if (op.done) done.emplace_back(std::move(op.done), tl::unexpected(*outcome.refused[i]));
      } else if (!outcome.failed) {
        if (op.done) done.emplace_back(std::move(op.done), errors::Status{});
      } else if (op.done) {
        done.emplace_back(std::move(op.done), tl::unexpected(outcome.cause));
      } else if (op.key.empty() || !latest_.contains(op.key)) {
        insert(front, std::move(op));  // back in its place, ahead of what came later
      }
    }
    if (outcome.failed) {
      // The disk refuses what is ahead of them: the waited-for ops behind
      // hear so now rather than after a second of holding their caller.
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        done.emplace_back(std::move(it->done), tl::unexpected(outcome.cause));
        bytes_ -= it->bytes;
        it = queue_.erase(it);
      }
      dropOverBound();
      failing(outcome.cause, change);
    } else {
      recovered(change);
    }
  }
  deliver(std::move(done), std::move(change));
}

void Store::failing(const errors::Error& cause, std::optional<StoreHealth>& change) {
  cause_ = cause;
  if (failing_) return;
  failing_ = true;
  failing_since_ = nowMillis();
  change = healthLocked();
}

void Store::recovered(std::optional<StoreHealth>& change) {
  if (!failing_) return;
  failing_ = false;
  cause_ = {};
  failing_since_ = 0;
  change = healthLocked();
}

void Store::deliver(Completions done, std::optional<StoreHealth> change) {
  if (done.empty() && !change) return;
  auto run = [done = std::move(done), change = std::move(change), on_change = options_.on_change]() mutable {
    if (change && on_change) on_change(*change);
    for (auto& [callback, status] : done) callback(std::move(status));
  };
  if (options_.post) options_.post(std::move(run));
  else run();
}

}  // namespace orvane::serve
