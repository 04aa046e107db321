// Pieces of `orvane sync` exposed for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::cmd {

struct SyncArgs {
  std::string stream_id;
  bool all = false;
  std::string path;  // the last argument not beginning with "-"
};
SyncArgs ParseSyncArgs(const Args& args);

// `<project transcript dir>/<id>.jsonl` when that file exists, else "".
std::string ResolveSessionPath(const std::string& session_id);

// RunSync with the transcript listing replaced (a test can make a listed file
// vanish before its upload).
using SessionLister = std::function<std::vector<types::ClaudeSessionInfo>()>;
int RunSyncWith(const Args& args, const SessionLister& list_sessions);

// The access token for the next chunk.
using TokenSource = std::function<errors::Result<std::string>()>;

// What the upload shows while it runs: on a terminal (standard error) one bar
// redrawn in place with the file, the chunk and the bytes sent; otherwise one
// plain line per chunk on standard output.
struct SyncProgress {
  bool terminal = false;
  size_t file = 1, files = 1;
  bool drawn = false;  // a bar is on the screen

  std::string Bar(size_t chunk, size_t chunks, size_t sent, size_t total) const;
  // Chunk `chunk` of `chunks` (lines first..last of `lines`) is sent; sent of
  // total bytes of the file's lines.
  void Chunk(size_t first, size_t last, size_t lines, size_t chunk, size_t chunks, size_t sent, size_t total);
  // Erases the bar before other output.
  void Clear();
};

// Uploads one file in chunks, each with a token from `token`; reports on
// stdout and stderr, never fails the command.
void SyncFile(const std::string& path, const std::string& stream_id, const std::string& host,
              const TokenSource& token, SyncProgress& progress);

}  // namespace orvane::cmd
