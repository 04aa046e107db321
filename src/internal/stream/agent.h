// The command lines that start Claude Code in an agent pane, and its restart
// inside a pane that already exists.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"

namespace orvane::stream {

// Each piece is empty or begins with a blank, so the pieces concatenate.
std::string buildPluginFlags();
std::string buildAppendSystemPromptFlag();
std::string buildInitialPromptArg();

// A new conversation; an empty sessionID adds no --session-id.
std::string buildClaudeCommand(const std::string& claudePath, const std::string& sessionID);
// Resumes the conversation sessionID (never empty).
std::string buildClaudeResumeCommand(const std::string& claudePath, const std::string& sessionID);

// "cd '<git top level>' && " for the orchestrator's working directory, or
// empty outside a git work tree.
std::string workdirPrefix();

// Respawns pane 0 of the window named by the first pane id ("main" when
// there is none) with Claude Code, resumed or fresh.
errors::Status DoRestartClaude(const std::string& sessionName, bool resume, const std::string& claudeSessionID,
                               const std::vector<std::string>& paneIds);

}  // namespace orvane::stream
