#include "cmd/execute.h"

namespace orvane::cmd {

// util::ExtractStreamID, kept behind this name so the scan rules stay testable
// without the rest of the orchestrator.
std::string ExtractStreamIDForOptions(const std::string& s);

OrchestratorOptions ParseOrchestratorOptions(
    const Args& args, const config::Config& cfg) {
  OrchestratorOptions o;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--stream-id") {
      o.resume_stream_id = args[i + 1];
      o.resume_mode = false;
      break;
    }
    if (args[i] == "--resume") {
      o.resume_stream_id = ExtractStreamIDForOptions(args[i + 1]);
      o.resume_mode = true;
      break;
    }
  }
  if (o.resume_stream_id.empty()) o.resume_stream_id = cfg.resumeStreamId;
  return o;
}

}  // namespace orvane::cmd
