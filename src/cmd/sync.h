// Pieces of `orvane sync` exposed for tests.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::cmd {

// A transcript line together with its newline may take at most this many bytes.
constexpr size_t kMaxTranscriptLineBytes = 1 << 20;

struct SyncArgs {
  std::string stream_id;
  bool all = false;
  std::string path;  // the last argument not beginning with "-"
};
SyncArgs ParseSyncArgs(const Args& args);

// The non-blank lines, each as written (a carriage return before the newline
// dropped); an error when a line is too long or reading fails.
errors::Result<std::vector<std::string>> ReadTranscriptLines(std::istream& in);

// `<project transcript dir>/<id>.jsonl` when that file exists, else "".
std::string ResolveSessionPath(const std::string& session_id);

// RunSync with the transcript listing replaced (a test can make a listed file
// vanish before its upload).
using SessionLister = std::function<std::vector<types::ClaudeSessionInfo>()>;
int RunSyncWith(const Args& args, const SessionLister& list_sessions);

// Uploads one file in chunks; reports on stdout and stderr, never fails the command.
void SyncFile(const std::string& path, const std::string& stream_id, const std::string& host,
              const std::string& token);

}  // namespace orvane::cmd
