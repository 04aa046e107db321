// The command lines that start Claude Code in an agent pane, and its restart
// inside a pane that already exists.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "errors/errors.h"

namespace orvane::stream {

// The settings (extra plugins, system prompt, initial prompt) come from cfg:
// the owner's, with the broadcast server's start answer laid over them.
// Each piece is empty or begins with a blank, so the pieces concatenate.
std::string buildPluginFlags(const config::Config& cfg);
std::string buildAppendSystemPromptFlag(const config::Config& cfg);
std::string buildInitialPromptArg(const config::Config& cfg);

// A new conversation; an empty sessionID adds no --session-id.
std::string buildClaudeCommand(const config::Config& cfg, const std::string& claudePath,
                               const std::string& sessionID);
// Resumes the conversation sessionID (never empty).
std::string buildClaudeResumeCommand(const config::Config& cfg, const std::string& claudePath,
                                     const std::string& sessionID);

// "cd '<git top level>' && " for the orchestrator's working directory, or
// empty outside a git work tree.
std::string workdirPrefix();

// An agent's pane outlives the agent (see agentPaneCommand), so the owner and
// the viewers still see its last output, and a restart (F6) replaces it. Its
// window keeps the pane even should that shell be killed (remain-on-exit).
inline constexpr std::pair<const char*, const char*> kKeepAgentPane{"remain-on-exit", "on"};

// command, followed in the same shell by a line that says how it ended
// ("Claude Code exited with status 3.") and, when restartable, the key that
// restarts it; the shell then stays, keeping the pane and its screen.
std::string agentPaneCommand(const std::string& command, const std::string& agent, bool restartable);

// Respawns pane 0 of the window named by the first pane id ("main" when
// there is none) with Claude Code, resumed or fresh. A conversation is
// resumed only when Claude Code has kept it (an agent that ended before the
// first message left none to resume): otherwise it starts anew under the same
// id.
errors::Status DoRestartClaude(const config::Config& cfg, const std::string& sessionName, bool resume,
                               const std::string& claudeSessionID, const std::vector<std::string>& paneIds);

}  // namespace orvane::stream
