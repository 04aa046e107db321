#include <cstdio>
#include <cstdlib>

#include "cmd/execute.h"
#include "internal/util/util.h"

namespace orvane::cmd {

std::string ExtractStreamIDForOptions(const std::string& in) { return util::ExtractStreamID(in); }

int RunOrchestrator(const Args& args) {
  auto opts = ParseOrchestratorOptions(args, [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  });
  // The id becomes part of file paths and tmux targets: refuse a bad one
  // before anything is created from it.
  if (!opts.resume_stream_id.empty()) {
    if (auto st = util::ValidStreamID(opts.resume_stream_id); !st) {
      std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
      return 1;
    }
  }
  return NotAvailable("orvane");
}

}  // namespace orvane::cmd
