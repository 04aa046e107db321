// The store on a disk that fills up, and the privacy of its files.
//
// The fine-grained cases fill the disk with a VFS whose writes fail as a
// full disk's do; one case fills a real tmpfs (as root; otherwise it runs on
// that VFS too). A write's completion is checked to run on the loop and
// nowhere else, and what the store said about each write is checked against
// what a fresh Store reads back from the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "full_disk.h"
#include "internal/serve/store.h"
#include "support/sandbox.h"

namespace orvane::serve {
namespace {

using namespace std::chrono_literals;
using testsupport::Sandbox;
using testsupport::WaitFor;

constexpr int kWaitMs = 10000;  // a hang's limit, well above the store's 1 s retry

// The tests' event loop: what the store posts runs when the test runs it.
class Loop {
 public:
  Post post() {
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> lk(mu_);
      posted_.push_back(std::move(f));
    };
  }
  void Run() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lk(mu_);
      now.swap(posted_);
    }
    for (auto& f : now) f();
  }

 private:
  std::mutex mu_;  // guards posted_
  std::deque<std::function<void()>> posted_;
};

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fullvfs::SetFull(false);
    dir_ = sandbox_.Path("data");
    ASSERT_TRUE(PrepareDataDir(dir_));
  }
  void TearDown() override {
    fullvfs::SetFull(false);
    if (store_) (void)store_->Close();
    loop_.Run();
  }

  std::string db() const { return dir_ + "/server.db"; }

  // Opens the store on the failing VFS (or, with vfs "", the real disk).
  void open(StoreOptions options = {}, bool load = true, std::string vfs = fullvfs::Name()) {
    options.post = loop_.post();
    options.on_change = [this](const StoreHealth& h) { changes_.push_back(h); };
    options.vfs = std::move(vfs);
    auto s = Store::Open(db(), std::move(options));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    if (load) {
      ASSERT_TRUE(store_->Load(1000, 1000));
    }
  }

  // Closes the store and reads its file back through a new one.
  LoadedStream reopen(const std::string& stream = "s1") {
    EXPECT_TRUE(store_->Close());
    loop_.Run();
    auto s = Store::Open(db());
    EXPECT_TRUE(s) << s.error().what();
    if (!s) return {};
    store_ = std::move(*s);
    auto loaded = store_->Load(1000, 1000);
    EXPECT_TRUE(loaded) << loaded.error().what();
    if (loaded)
      for (auto& l : *loaded)
        if (l.row.id == stream) return l;
    ADD_FAILURE() << "stream " << stream << " not stored";
    return {};
  }

  // A completion that keeps the outcome and checks it comes on the loop.
  Done keep(std::optional<errors::Status>* slot) {
    return [slot, loop = std::this_thread::get_id()](errors::Status st) {
      EXPECT_EQ(std::this_thread::get_id(), loop) << "a completion ran off the loop";
      EXPECT_FALSE(slot->has_value()) << "a completion ran twice";
      *slot = std::move(st);
    };
  }

  // Runs the loop until the store has answered every slot.
  void answered(std::vector<const std::optional<errors::Status>*> slots) {
    ASSERT_TRUE(WaitFor(
        [&] {
          loop_.Run();
          return std::all_of(slots.begin(), slots.end(), [](const auto* s) { return s->has_value(); });
        },
        kWaitMs));
  }
  void answeredAll(const std::vector<std::optional<errors::Status>>& slots) {
    std::vector<const std::optional<errors::Status>*> all;
    for (const auto& s : slots) all.push_back(&s);
    answered(all);
  }

  Sandbox sandbox_;
  std::string dir_;
  Loop loop_;
  std::vector<StoreHealth> changes_;
  std::unique_ptr<Store> store_;
};

StreamRow stream(const std::string& id) { return {.id = id, .live = true, .started_at = 1000}; }

TEST_F(StoreTest, AFailedCommitIsReportedOnTheLoopAndHealthFollowsTheDisk) {
  open();
  std::optional<errors::Status> started, lost, kept;
  store_->SaveStream(stream("s1"), keep(&started));
  ASSERT_TRUE(store_->Flush());
  loop_.Run();
  ASSERT_TRUE(started.has_value() && *started);
  EXPECT_TRUE(store_->Health().ok);

  fullvfs::SetFull(true);
  store_->AddRecord("s1", R"({"n":"lost"})", keep(&lost));
  auto flushed = store_->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_FALSE(lost.has_value()) << "told before the loop ran";
  loop_.Run();
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(*lost);
  EXPECT_TRUE(lost->error().Is(errors::Kind::kUnavailable)) << lost->error().what();
  EXPECT_NE(lost->error().what().find("full"), std::string::npos) << lost->error().what();
  StoreHealth h = store_->Health();
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.cause.find("full"), std::string::npos) << h.cause;
  EXPECT_GT(h.failing_since, 0);
  EXPECT_EQ(h.waiting, 0u) << "a told failure stays queued";
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_FALSE(changes_[0].ok);

  // Nothing waits to be written: the store finds out by itself that the
  // disk takes writes again.
  fullvfs::SetFull(false);
  ASSERT_TRUE(WaitFor(
      [&] {
        loop_.Run();
        return changes_.size() == 2;
      },
      kWaitMs));
  EXPECT_TRUE(changes_[1].ok);
  EXPECT_TRUE(store_->Health().ok);
  EXPECT_EQ(store_->Health().failing_since, 0);

  store_->AddRecord("s1", R"({"n":"kept"})", keep(&kept));
  answered({&kept});
  ASSERT_TRUE(*kept);

  // The failed record, which its client sends again, is not there twice.
  EXPECT_EQ(reopen().records, std::vector<std::string>{R"({"n":"kept"})"});
}

// An attacker's probe found 28 of 43 records gone after a restart while
// every call had been answered with success.
TEST_F(StoreTest, NothingReportedStoredIsMissingAfterAReopen) {
  open();
  std::optional<errors::Status> started;
  store_->SaveStream(stream("s1"), keep(&started));
  answered({&started});
  ASSERT_TRUE(*started);

  constexpr int kRecords = 43;
  std::vector<std::optional<errors::Status>> told(kRecords);
  std::vector<std::string> chat;
  for (int i = 0; i < kRecords; ++i) {
    fullvfs::SetFull(i % 7 >= 3);
    store_->AddRecord("s1", "{\"n\":" + std::to_string(i) + "}", keep(&told[i]));
    if (i % 4 == 0) {
      chat.push_back("line " + std::to_string(i));
      store_->AddChat("s1", {.username = "ann", .text = chat.back(), .timestamp = i});
    }
    (void)store_->Flush();  // one outcome per record: the disk changes between them
  }
  answeredAll(told);
  fullvfs::SetFull(false);
  ASSERT_TRUE(store_->Flush());

  std::vector<std::string> stored;
  int failed = 0;
  for (int i = 0; i < kRecords; ++i) {
    if (*told[i]) stored.push_back("{\"n\":" + std::to_string(i) + "}");
    else ++failed;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(static_cast<int>(stored.size()), 0);
  LoadedStream back = reopen();
  EXPECT_EQ(back.records, stored);
  std::vector<std::string> chat_back;
  for (const auto& c : back.chat) chat_back.push_back(c.text);
  EXPECT_EQ(chat_back, chat) << "a chat line nobody waited for was lost";
}

TEST_F(StoreTest, UnwaitedWritesWaitOutAFullDisk) {
  open();
  store_->SaveStream(stream("s1"));
  ASSERT_TRUE(store_->Flush());

  fullvfs::SetFull(true);
  for (int v = 1; v <= 3; ++v)
    store_->SavePane("s1", {.pane_id = "main", .columns = 80, .rows = 24, .screen = "screen " + std::to_string(v)});
  for (int i = 0; i < 5; ++i) store_->AddChat("s1", {.username = "ann", .text = "hi " + std::to_string(i)});
  for (int i = 0; i < 3; ++i) store_->AddRecord("s1", "{\"relay\":" + std::to_string(i) + "}");
  StreamRow row = stream("s1");
  row.snapshot = "while full";
  store_->SaveStream(row);
  store_->AddTranscriptLines("s1", {{"user", "{}"}, {"assistant", "{}"}});
  EXPECT_FALSE(store_->Flush());
  StoreHealth h = store_->Health();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.waiting, 1u + 5u + 3u + 1u + 1u) << "only a pane's newest screen is kept";
  EXPECT_GT(h.waiting_bytes, 0u);
  EXPECT_EQ(h.dropped, 0u);

  // No Flush and no new write: the store tries again by itself.
  fullvfs::SetFull(false);
  ASSERT_TRUE(WaitFor(
      [&] {
        StoreHealth now = store_->Health();
        return now.ok && now.waiting == 0;
      },
      kWaitMs));

  LoadedStream back = reopen();
  ASSERT_EQ(back.panes.size(), 1u);
  EXPECT_EQ(back.panes[0].screen, "screen 3");
  EXPECT_EQ(back.chat.size(), 5u);
  EXPECT_EQ(back.records, (std::vector<std::string>{R"({"relay":0})", R"({"relay":1})", R"({"relay":2})"}));
  EXPECT_EQ(back.row.snapshot, "while full");
}

TEST_F(StoreTest, OverTheBoundTheOldestUnwaitedWritesAreDroppedAndCounted) {
  open({.max_waiting_bytes = 8 << 10});
  store_->SaveStream(stream("s1"));
  ASSERT_TRUE(store_->Flush());

  fullvfs::SetFull(true);
  constexpr int kLines = 20;
  for (int i = 0; i < kLines; ++i)
    store_->AddChat("s1", {.username = "ann", .text = std::to_string(i) + std::string(1000, 'x')});
  (void)store_->Flush();
  StoreHealth h = store_->Health();
  EXPECT_GT(h.dropped, 0u);
  EXPECT_LE(h.waiting_bytes, size_t{8} << 10);
  EXPECT_EQ(h.waiting + h.dropped, static_cast<size_t>(kLines));

  fullvfs::SetFull(false);
  ASSERT_TRUE(store_->Flush());
  LoadedStream back = reopen();
  ASSERT_EQ(back.chat.size(), kLines - h.dropped);
  for (size_t i = 0; i < back.chat.size(); ++i)  // the newest, in order
    EXPECT_EQ(back.chat[i].text, std::to_string(h.dropped + i) + std::string(1000, 'x'));
}

TEST_F(StoreTest, AWriteRefusedForGoodFailsAloneInItsTransaction) {
  open();
  ASSERT_TRUE(store_->Close());
  // A trigger stands in for a constraint no retry can pass.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.body = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // Queued before the writer starts, the five are one transaction.
  open({}, false);
  std::vector<std::optional<errors::Status>> told(4);
  store_->SaveStream(stream("s1"), keep(&told[0]));
  store_->AddRecord("s1", "good 1", keep(&told[1]));
  store_->AddRecord("s1", "bad", keep(&told[2]));
  store_->AddRecord("s1", "good 2");
  store_->AddChat("s1", {.username = "ann", .text = "hi"}, keep(&told[3]));
  ASSERT_TRUE(store_->Load(1000, 1000));
  EXPECT_TRUE(store_->Flush());
  answeredAll(told);
  EXPECT_TRUE(*told[0]);
  EXPECT_TRUE(*told[1]);
  ASSERT_FALSE(*told[2]);
  EXPECT_TRUE(told[2]->error().Is(errors::Kind::kInvalid)) << told[2]->error().what();
  EXPECT_NE(told[2]->error().what().find("refused by trigger"), std::string::npos) << told[2]->error().what();
  EXPECT_TRUE(*told[3]);
  StoreHealth h = store_->Health();
  EXPECT_TRUE(h.ok) << "a refused write is not the disk failing";
  EXPECT_EQ(h.refused, 1u);
  EXPECT_TRUE(changes_.empty());

  LoadedStream back = reopen();
  EXPECT_EQ(back.records, (std::vector<std::string>{"good 1", "good 2"}));
  EXPECT_EQ(back.chat.size(), 1u);
}

TEST_F(StoreTest, CloseOnAFullDiskReturnsAndCountsWhatItLost) {
  open();
  store_->SaveStream(stream("s1"));
  ASSERT_TRUE(store_->Flush());

  fullvfs::SetFull(true);
  for (int i = 0; i < 3; ++i) store_->AddChat("s1", {.username = "ann", .text = "hi"});
  store_->SavePane("s1", {.pane_id = "main", .columns = 80, .rows = 24, .screen = "x"});
  auto closing = std::async(std::launch::async, [&] { return store_->Close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready)
      << "Close hangs on a full disk";
  errors::Status closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().what().find("4 writes not stored"), std::string::npos) << closed.error().what();
  EXPECT_NE(closed.error().what().find("full"), std::string::npos) << closed.error().what();
  EXPECT_EQ(store_->Health().dropped, 4u);

  std::optional<errors::Status> late;
  store_->AddRecord("s1", "late", keep(&late));
  answered({&late});
  ASSERT_FALSE(*late);
  EXPECT_TRUE(late->error().Is(errors::Kind::kClosed));
  EXPECT_TRUE(store_->Close()) << "a second Close";
}

// The whole story on a real full disk: a tmpfs filled to its last block.
// Without root (no mount) it runs on the failing VFS instead.
TEST_F(StoreTest, ARealFullDiskLosesNothingItReportedStored) {
  const bool root = geteuid() == 0;
  std::unique_ptr<Tmpfs> disk;
  if (root) {
    auto mounted = Tmpfs::Mount(sandbox_.Path("disk"), size_t{4} << 20);
    ASSERT_TRUE(mounted) << "running as root, the test needs its tmpfs: " << mounted.error().what();
    disk = std::move(*mounted);
    dir_ = sandbox_.Path("disk/data");
    ASSERT_TRUE(PrepareDataDir(dir_));
  }
  open({}, true, root ? "" : fullvfs::Name());
  std::optional<errors::Status> started, first, lost, last;
  store_->SaveStream(stream("s1"), keep(&started));
  store_->AddRecord("s1", "first", keep(&first));
  answered({&started, &first});
  ASSERT_TRUE(*started && *first);

  if (root) {
    // The WAL's blocks would take small commits on a full disk: give them
    // back first, so that every commit needs new blocks.
    ASSERT_TRUE(store_->Flush());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(disk->Fill());
  } else {
    fullvfs::SetFull(true);
  }
  store_->AddChat("s1", {.username = "ann", .text = "said while full"});
  store_->SavePane("s1", {.pane_id = "main", .columns = 80, .rows = 24, .screen = "drawn while full"});
  store_->AddRecord("s1", "lost", keep(&lost));
  answered({&lost});
  ASSERT_FALSE(*lost);
  EXPECT_TRUE(lost->error().Is(errors::Kind::kUnavailable)) << lost->error().what();
  StoreHealth h = store_->Health();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.waiting, 2u);

  if (root) disk->Free();
  else fullvfs::SetFull(false);
  ASSERT_TRUE(WaitFor(
      [&] {
        StoreHealth now = store_->Health();
        return now.ok && now.waiting == 0;
      },
      kWaitMs))
      << store_->Health().cause;
  store_->AddRecord("s1", "last", keep(&last));
  answered({&last});
  ASSERT_TRUE(*last);

  LoadedStream back = reopen();
  EXPECT_EQ(back.records, (std::vector<std::string>{"first", "last"}));
  ASSERT_EQ(back.chat.size(), 1u);
  EXPECT_EQ(back.chat[0].text, "said while full");
  ASSERT_EQ(back.panes.size(), 1u);
  EXPECT_EQ(back.panes[0].screen, "drawn while full");
  ASSERT_TRUE(store_->Close());
}

TEST(DataDir, IsMadePrivate) {
  Sandbox sandbox;
  umask(0);  // the modes come from the code, not from the umask
  struct Case {
    const char* name;
    mode_t existing;  // 0: none yet
    bool noted;
  };
  const std::vector<Case> cases = {
      {"new", 0, false},
      {"world-readable", 0755, true},
      {"group-writable", 0770, true},
      {"only searchable by others", 0711, true},
      {"already private", 0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox.Path(std::string("data-") + std::to_string(c.existing) + "/server");
    if (c.existing) {
      ASSERT_EQ(mkdir(sandbox.Path(std::string("data-") + std::to_string(c.existing)).c_str(), 0700), 0);
      ASSERT_EQ(mkdir(dir.c_str(), c.existing), 0);
      ASSERT_EQ(modeOf(dir), c.existing);
    }
    auto note = PrepareDataDir(dir);
    ASSERT_TRUE(note) << note.error().what();
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(!note->empty(), c.noted) << *note;
    if (c.noted) {
      EXPECT_NE(note->find(dir), std::string::npos) << *note;
    }
  }
}

// Another user's directory that others may enter is refused, as root too:
// its owner could read and replace the server's files.
TEST(DataDir, AnotherUsersOpenDirectoryIsRefused) {
  Sandbox sandbox;
  std::vector<std::string> dirs;
  if (geteuid() == 0) {
    for (mode_t mode : {0755, 0705, 0770}) {
      std::string dir = sandbox.Path("other-" + std::to_string(mode));
      ASSERT_EQ(mkdir(dir.c_str(), mode), 0);
      ASSERT_EQ(chmod(dir.c_str(), mode), 0);
      ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0) << errors::Errno(errno);  // nobody
      dirs.push_back(dir);
    }
  } else {
    dirs.push_back("/");  // root's, 0755, and not ours to change
  }
  for (const auto& dir : dirs) {
    SCOPED_TRACE(dir);
    const mode_t before = modeOf(dir);
    auto note = PrepareDataDir(dir);
    ASSERT_FALSE(note);
    EXPECT_NE(note.error().what().find(dir), std::string::npos) << note.error().what();
    EXPECT_NE(note.error().what().find("another user"), std::string::npos) << note.error().what();
    EXPECT_NE(note.error().what().find("--data"), std::string::npos) << note.error().what();
    EXPECT_EQ(modeOf(dir), before);
  }
}

TEST(StoreFiles, AreOnlyTheOwners) {
  Sandbox sandbox;
  umask(0);
  struct Case {
    const char* name;
    mode_t stale;  // files left before the open; 0: none
  };
  for (const Case& c : std::vector<Case>{{"new", 0}, {"left open to others", 0666}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = sandbox.Path(std::string("data-") + c.name);
    ASSERT_TRUE(PrepareDataDir(dir));
    const std::string db = dir + "/server.db";
    if (c.stale)
      for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = db + suffix;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, c.stale);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(modeOf(path), c.stale);
      }
    auto store = Store::Open(db);
    ASSERT_TRUE(store) << store.error().what();
    ASSERT_TRUE((*store)->Load(10, 10));
    (*store)->SaveStream(stream("s1"));
    ASSERT_TRUE((*store)->Flush());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(modeOf(db + suffix), 0600u);
    }
    ASSERT_TRUE((*store)->Close());
  }
}

// A link put in the file's place is not followed: the store neither writes
// through it nor changes the mode of what it points at.
TEST(StoreFiles, ALinkInTheFilesPlaceIsRefused) {
  Sandbox sandbox;
  const std::string dir = sandbox.Path("data");
  ASSERT_TRUE(PrepareDataDir(dir));
  const std::string target = sandbox.WriteFile("elsewhere", "not a database");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir + "/server.db").c_str()), 0);
  auto store = Store::Open(dir + "/server.db");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().what().find("server.db"), std::string::npos) << store.error().what();
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(testsupport::ReadFile(target), "not a database");
}

}  // namespace
}  // namespace orvane::serve
