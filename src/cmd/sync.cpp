// `orvane sync`: uploads stored Claude Code transcripts to a stream, 200
// lines per request, and reports what the server wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "cmd/execute.h"
#include "cmd/sync.h"
#include "internal/auth/auth.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/session/lines.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::cmd {
namespace {

constexpr size_t kChunkLines = 200;
// A server that stops answering must not hang the command for ever; a chunk
// of 200 long lines still has ample time.
constexpr std::chrono::minutes kChunkTimeout{2};

void usage() {
  std::fputs("Error: --stream-id is required\n", stderr);
  std::fputs("Usage: orvane sync --stream-id <id> [session.jsonl]\n", stderr);
  std::fputs("       orvane sync --stream-id <id> --all\n", stderr);
}

// An id shorter than eight characters comes back whole.
std::string shortID(const std::string& id) { return id.substr(0, 8); }

// The per-kind counts of one answer; none when the body is not the expected
// object (a single value of the wrong type spoils the whole answer).
std::map<std::string, int64_t> decodeCounts(const std::string& body) {
  auto j = jsonutil::Parse(body);
  if (!j || !j->is_object()) return {};
  // "ok" may be absent, null or a boolean, and its value is not consulted: the HTTP status has
  // already decided whether the chunk succeeded.
  if (auto ok = j->find("ok"); ok != j->end() && !ok->is_null() && !ok->is_boolean()) return {};
  auto counts = j->find("counts");
  if (counts == j->end() || !counts->is_object()) return {};
  std::map<std::string, int64_t> out;
  for (auto it = counts->begin(); it != counts->end(); ++it) {
    // One count that is not an integer, such as 1.5, drops those already gathered. The caller then
    // adds nothing to its totals, but the chunk still counts as sent.
    if (!it->is_number_integer()) return {};
    out[it.key()] = it->get<int64_t>();
  }
  return out;
}

// Steps at 1024 and 1048576: 1536 gives "1.5 KiB". Just below a step the rounding shows, as
// 1048575 gives "1024.0 KiB".
std::string humanBytes(size_t n) {
  char buf[32];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%zu B", n);
  else if (n < (1u << 20)) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1u << 20));
  return buf;
}

}  // namespace

std::string SyncProgress::Bar(size_t chunk, size_t chunks, size_t sent, size_t total) const {
  constexpr size_t kCells = 24;
  // Integer division rounds down, so with 1000 bytes in total 500 fill 12 cells and 999 fill 23;
  // the bar is full only once everything is sent. A total of zero is shown as full, which avoids
  // dividing by zero.
  size_t filled = total == 0 ? kCells : std::min(kCells, sent * kCells / total);
  return "  [" + std::string(filled, '#') + std::string(kCells - filled, '.') + "] file " + std::to_string(file) +
         "/" + std::to_string(files) + "  chunk " + std::to_string(chunk) + "/" + std::to_string(chunks) + "  " +
         humanBytes(sent) + " / " + humanBytes(total);
}

// Without a terminal each chunk leaves a lasting line on standard output. With one, a single bar
// is redrawn on standard error and stays there until Clear, so Clear must come before other
// output.
void SyncProgress::Chunk(size_t first, size_t last, size_t lines, size_t chunk, size_t chunks, size_t sent,
                         size_t total) {
  if (!terminal) {
    std::printf("  Chunk %zu-%zu/%zu sent\n", first, last, lines);
    std::fflush(stdout);
    return;
  }
  // Redrawn in place: carriage return, erase the line, the bar.
  std::fprintf(stderr, "\r\033[K%s", Bar(chunk, chunks, sent, total).c_str());
  std::fflush(stderr);
  drawn = true;
}

// Does nothing when no bar is drawn, so callers need not check first.
void SyncProgress::Clear() {
  if (!drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn = false;
}

// Does not report errors: unknown dash options are skipped, and a --stream-id without a value
// leaves the id empty, which RunSyncWith answers with the usage. The last plain argument wins as
// the path.
SyncArgs ParseSyncArgs(const Args& args) {
  SyncArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--stream-id") {
      if (i + 1 < args.size()) a.stream_id = args[++i];
    } else if (arg == "--all") {
      a.all = true;
    } else if (!arg.starts_with("-")) {
      a.path = arg;
    }
  }
  return a;
}

// Reads the whole file into memory, then sends it chunk by chunk in order. Failures are printed
// and end this file alone; as nothing is returned, an --all run goes on to the next session.
void SyncFile(const std::string& path, const std::string& stream_id, const std::string& host,
              const TokenSource& token, SyncProgress& progress) {
  int fd = session::OpenTranscript(path);
  if (fd < 0) {
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    if (err == EISDIR) {
      std::fprintf(stderr, "Error reading file: read %s: %s\n", path.c_str(), errors::Errno(err).c_str());
    } else {
      std::fprintf(stderr, "Error: could not open %s: %s\n", path.c_str(), errors::Errno(err).c_str());
    }
    return;
  }
  std::vector<std::string> lines;
  // Each line is copied into a string of its own, since the chunks are built after the descriptor
  // is closed.
  auto scan = session::ScanTranscriptLines(fd, session::LastLine::kTake, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  // Closed before the result is looked at, so none of the returns below can leak it.
  close(fd);
  // A read that failed partway sends nothing, not even the lines it did get.
  if (scan.readErrno != 0) {
    std::fprintf(stderr, "Error reading file: read %s: %s\n", path.c_str(), errors::Errno(scan.readErrno).c_str());
    return;
  }
  if (scan.overLong > 0) {
    std::fprintf(stderr, "  Skipped %lld line%s longer than %zu bytes\n", static_cast<long long>(scan.overLong),
                 scan.overLong == 1 ? "" : "s", session::kMaxTranscriptLineBytes - 1);
  }
  // Also reached when every line was skipped as too long.
  if (lines.empty()) {
    std::printf("  File is empty, nothing to sync.\n");
    return;
  }
  size_t total = lines.size();
  std::printf("  Total lines: %zu\n", total);
  std::fflush(stdout);

  size_t totalBytes = 0, sentBytes = 0;
  for (const auto& l : lines) totalBytes += l.size();
  const size_t chunks = (total + kChunkLines - 1) / kChunkLines;
  std::map<std::string, int64_t> written;
  for (size_t first = 0; first < total; first += kChunkLines) {
    size_t last = std::min(first + kChunkLines, total);  // exclusive
    auto access = token();
    if (!access) {
      progress.Clear();
      std::fprintf(stderr, "  Error getting a token for chunk %zu-%zu: %s\n", first + 1, last,
                   access.error().message.c_str());
      return;
    }
    const protocol::SyncLines chunk{.StreamID = stream_id,
                                    .Lines = std::vector<std::string>(lines.begin() + first, lines.begin() + last)};
    auto resp = protocol::Send({.host = host, .token = *access}, protocol::Call::kSync, jsonutil::Encode(chunk),
                               kChunkTimeout);
    if (!resp) {
      progress.Clear();
      std::fprintf(stderr, "  Error sending chunk %zu-%zu: %s\n", first + 1, last,
                   resp.error().message.c_str());
      // Chunks before this one have already been sent, and a new run starts again from the first
      // line.
      return;
    }
    // An answer with a failing status is still a reply, so it needs its own check after the
    // transport error.
    if (!protocol::Succeeded(resp->status)) {
      progress.Clear();
      std::fprintf(stderr, "  Server error (status %ld): %s\n", resp->status, resp->body.c_str());
      return;
    }
    for (const auto& [kind, n] : decodeCounts(resp->body)) written[kind] += n;
    // Counts the bytes of the lines without the JSON around them, the same measure as totalBytes,
    // so the last chunk brings the bar exactly to its end.
    for (size_t i = first; i < last; ++i) sentBytes += lines[i].size();
    progress.Chunk(first + 1, last, total, first / kChunkLines + 1, chunks, sentBytes, totalBytes);
  }
  progress.Clear();
  std::printf("  Sync complete. Records written:\n");
  for (const auto& [kind, n] : written) {
    if (n > 0) std::printf("    %s: %lld\n", kind.c_str(), static_cast<long long>(n));
  }
}

// An empty result means that there is no project directory or no such file. Only existence is
// tested; SyncFile reports a file that cannot be opened.
std::string ResolveSessionPath(const std::string& session_id) {
  std::string dir = session::ClaudeProjectDir();
  if (dir.empty()) return "";
  std::string candidate = dir + "/" + session_id + ".jsonl";
  struct stat st;
  return stat(candidate.c_str(), &st) == 0 ? candidate : "";
}

int RunSync(const Args& args) { return RunSyncWith(args, session::ScanClaudeSessions); }

// Checks the stream id, then the login, then picks what to send: an explicit path wins over --all,
// and with neither the first listed session is taken. Status 1 means that no upload was attempted.
int RunSyncWith(const Args& args, const SessionLister& list_sessions) {
  SyncArgs a = ParseSyncArgs(args);
  if (a.stream_id.empty()) {
    usage();
    return 1;
  }
  // This token only proves the login before any work starts; the uploads ask for their own.
  auto token = auth::GetValidToken();
  if (!token) {
    std::fputs("Error: not logged in. Run 'orvane login' first.\n", stderr);
    std::fprintf(stderr, "  (%s)\n", token.error().message.c_str());
    return 1;
  }
  std::string host = util::GetServerHost();
  // Asked again for every chunk: a long upload outlives an access token, and
  // this refreshes it once it is about to expire.
  TokenSource tokens = []() -> errors::Result<std::string> {
    auto t = auth::GetValidToken();
    if (!t) return tl::unexpected(t.error());
    return t->access_token;
  };
  SyncProgress progress;
  // Standard error is tested because the bar is drawn there; redirecting standard output alone
  // keeps the bar.
  progress.terminal = isatty(STDERR_FILENO) == 1;

  if (!a.path.empty()) {
    SyncFile(a.path, a.stream_id, host, tokens, progress);
    return 0;
  }

  auto sessions = list_sessions();
  if (a.all) {
    if (sessions.empty()) {
      std::printf("No Claude sessions found for the current project.\n");
      return 0;
    }
    size_t n = sessions.size();
    std::printf("Found %zu sessions to sync.\n", n);
    progress.files = n;
    // Counts from 1 because k is also the number shown to the user, hence the k - 1 below.
    for (size_t k = 1; k <= n; ++k) {
      progress.file = k;
      const auto& s = sessions[k - 1];
      std::string path = ResolveSessionPath(s.SessionID);
      if (path.empty()) {
        std::printf("[%zu/%zu] Session %s: file not found, skipping\n", k, n,
                    shortID(s.SessionID).c_str());
        continue;
      }
      std::printf("[%zu/%zu] Syncing session %s (%s)\n", k, n, shortID(s.SessionID).c_str(),
                  s.FirstPrompt.c_str());
      // Pushes the heading out before SyncFile writes errors or the bar to the other stream.
      std::fflush(stdout);
      SyncFile(path, a.stream_id, host, tokens, progress);
    }
    return 0;
  }

  if (sessions.empty()) {
    std::printf("No Claude sessions found for the current project.\n");
    std::printf("Provide a file path or use --all.\n");
    return 1;
  }
  // Relies on the lister putting the newest session first; nothing here sorts.
  const auto& recent = sessions.front();
  std::string path = ResolveSessionPath(recent.SessionID);
  if (path.empty()) {
    std::fprintf(stderr, "Error: could not find session file for %s\n", recent.SessionID.c_str());
    return 1;
  }
  std::printf("Syncing most recent session: %s\n", shortID(recent.SessionID).c_str());
  if (!recent.FirstPrompt.empty()) std::printf("  First prompt: %s\n", recent.FirstPrompt.c_str());
  std::printf("  Messages: %lld\n", static_cast<long long>(recent.MessageCount));
  std::fflush(stdout);
  SyncFile(path, a.stream_id, host, tokens, progress);
  return 0;
}

}  // namespace orvane::cmd
