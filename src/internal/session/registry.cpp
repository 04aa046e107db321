/*
 * Keeps one JSON file per stream and answers which broadcasts are running by testing the process
 * id stored in each file. Lookups list the directory, sort the names and decode the files one by
 * one, skipping those that fail, so results follow name order. Nothing is cached: each call reads
 * the disk again and may see files that other processes have just replaced or removed. Cleanup
 * walks the same names but reads the files itself, because it must also handle the ones that do
 * not decode.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::session {
namespace {

// A session file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxSessionFileBytes = 1 << 20;

// The names ending in ".json" in the sessions directory, in byte order; empty
// when the directory cannot be listed.
std::vector<std::string> sessionFileNames() {
  std::vector<std::string> names;
  DIR* d = opendir(SessionsDir().c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // The size test leaves out a file called just ".json", which would have an empty stream id.
    if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Visits every readable session file in name order; visit returns false to stop.
void forEachSession(const std::function<bool(const types::SessionFile&)>& visit) {
  const std::string dir = SessionsDir();
  for (const auto& name : sessionFileNames()) {
    auto sf = ReadSessionFile(dir + "/" + name);
    if (sf && !visit(*sf)) return;
  }
}

}  // namespace

errors::Status WriteSessionFile(const types::SessionFile& sf) {
  // The path comes first, so an invalid id fails before any directory is created.
  auto path = SessionFilePath(sf.StreamID);
  if (!path) return errors::Fail("failed to write session file", path.error());
  MakeHome();
  std::string bytes = jsonutil::Indented(types::ToJson(sf));
  if (auto st = util::WriteFileAtomic(*path, bytes, 0644); !st) return st;
  return {};
}

void DeleteSessionFile(std::string_view streamId) {
  auto path = SessionFilePath(streamId);
  if (path) unlink(path->c_str());
}

// Takes the result of a read already made, so that CleanStaleSessions can keep the read's error
// and file status while sharing these checks. The id is validated here because it comes from the
// file's contents and callers build paths from it.
static errors::Result<types::SessionFile> decodeSessionFile(const std::string& path,
                                                            const errors::Result<std::string>& data) {
  if (!data) return errors::Fail("failed to read session file " + path, data.error());
  auto sf = types::Decode<types::SessionFile>(*data);
  if (!sf) return errors::Fail("failed to read session file " + path, sf.error());
  if (auto st = util::ValidStreamID(sf->StreamID); !st)
    return errors::Fail("failed to read session file " + path, st.error());
  return sf;
}

errors::Result<types::SessionFile> ReadSessionFile(const std::string& path) {
  return decodeSessionFile(path, util::ReadFileBounded(path, kMaxSessionFileBytes, /*follow_link=*/false));
}

std::optional<types::SessionFile> FindSessionByWorkspace(std::string_view dir) {
  std::optional<types::SessionFile> best;
  forEachSession([&](const types::SessionFile& sf) {
    // The character after the prefix must be a slash: workspace "/a/b" matches "/a/b" and "/a/b/c"
    // but not "/a/bc".
    bool match = dir == sf.Workspace ||
                 (dir.size() > sf.Workspace.size() && dir.starts_with(sf.Workspace) &&
                  dir[sf.Workspace.size()] == '/');
    // The strict comparison keeps the earlier name when two files started at the same time.
    if (match && (!best || sf.StartedAt > best->StartedAt)) best = sf;
    return true;
  });
  return best;
}

std::optional<types::SessionFile> FindActiveSession() {
  std::optional<types::SessionFile> found;
  forEachSession([&](const types::SessionFile& sf) {
    if (sf.PID > 0 && ProcessAlive(sf.PID)) found = sf;
    // Stops the walk at the first hit, so the remaining files are not read.
    return !found;
  });
  return found;
}

std::vector<types::SessionFile> FindAllActiveSessions() {
  std::vector<types::SessionFile> live;
  forEachSession([&](const types::SessionFile& sf) {
    if (sf.PID > 1 && ProcessAlive(sf.PID)) live.push_back(sf);
    return true;
  });
  return live;
}

void CleanStaleSessions() {
  const std::string dir = SessionsDir();
  for (const auto& name : sessionFileNames()) {
    std::string path = dir + "/" + name;
    struct stat read_st {};
    auto data = util::ReadFileBounded(path, kMaxSessionFileBytes, /*follow_link=*/false, &read_st);
    // Another process has already removed the file, so there is nothing left to delete.
    if (!data && data.error().Is(errors::Kind::kNotFound)) continue;
    auto sf = decodeSessionFile(path, data);
    // A file that was read but does not decode falls through to deletion, just like one whose
    // process is gone.
    if (sf && sf->PID > 1 && ProcessAlive(sf->PID)) continue;
    // Only delete the very file judged stale: a stream that rewrote it in the
    // meantime (a resume under the same id) put a new file there.
    struct stat now_st {};
    // Replacement by rename puts another inode at the path, so a changed inode or device means the
    // verdict was about an older file. When the read itself failed there is no identity to
    // compare, and the file goes straight to unlink.
    if (data && (lstat(path.c_str(), &now_st) != 0 || now_st.st_ino != read_st.st_ino ||
                 now_st.st_dev != read_st.st_dev))
      continue;
    unlink(path.c_str());
  }
}

errors::Result<types::SessionFile> ResolveTargetSession(std::string_view selected) {
  if (!selected.empty()) {
    auto path = SessionFilePath(selected);
    if (!path) return tl::unexpected(path.error());
    auto sf = ReadSessionFile(*path);
    // Every read or decode failure is reported as not found; the underlying error is not passed
    // on.
    if (!sf) return errors::Fail("session " + util::Quote(selected) + " not found", errors::Kind::kNotFound);
    if (sf->PID > 0 && ProcessAlive(sf->PID)) return sf;
    return errors::Fail("session " + util::Quote(selected) + " is no longer running");
  }
  auto live = FindAllActiveSessions();
  if (live.size() == 1) return live.front();
  // The kNotFound kind lets a caller tell "nothing is running" from the ambiguous case below,
  // which lists the ids as "a, b".
  if (live.empty()) return errors::Fail("no active broadcast sessions found", errors::Kind::kNotFound);
  std::string ids;
  for (const auto& sf : live) ids += (ids.empty() ? "" : ", ") + sf.StreamID;
  return errors::Fail("multiple active sessions found (" + ids +
                      "). Use select_session to choose one");
}

}  // namespace orvane::session
