// The stream start. It runs on the orchestrator's pool and yields one
// message; it starts no thread and leaves nothing running but the stream's
// processes. Order matters: the server's environment settings are set in the
// stream's session before the main pane is made, so its processes have them;
// the message carries them on to the panes made later and to the relays.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/auth/auth.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/stream/pane.h"
#include "config/config.h"
#include "internal/stream/fkeys.h"
#include "internal/stream/screens.h"
#include "internal/telemetry/telemetry.h"
#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"
#include "jsonutil/jsonutil.h"

namespace orvane::stream {
namespace {

constexpr char kMainPaneID[] = "main";
constexpr char kMainPaneName[] = "Main";

// The stream's own settings, copied from our environment into the session's
// after what orvane's programs read (config::OwnProgramVariables), in this
// order, when set and not empty.
constexpr std::pair<const char*, std::string config::Config::*> kForwardedEnv[] = {
    {"ORVANE_EXTRA_PLUGINS", &config::Config::extraPlugins},
    {"ORVANE_APPEND_SYSTEM_PROMPT", &config::Config::appendSystemPrompt},
    {"ORVANE_INITIAL_PROMPT_FILE", &config::Config::initialPromptFile},
    {"ORVANE_KEYBOARD_PIN", &config::Config::keyboardPin},
    {"DEDEZUDU_JOB_ID", &config::Config::jobId},
    {"DEDEZUDU_TOKEN", &config::Config::jobToken},
    {"DEDEZUDU_BASE_URL", &config::Config::jobBaseUrl},
    {"DEDEZUDU_OWNER", &config::Config::jobOwner},
    {"DEDEZUDU_PROJECT_NAME", &config::Config::jobProjectName},
};

void removeLeftovers(const std::string& sessionName) {
  for (const auto& name : tmux::ListSessions())
    if (name.starts_with(tmux::TtydSession(sessionName, ""))) tmux::KillSession(name);
  tmux::KillSession(sessionName);
}

std::vector<std::pair<std::string, std::string>> sessionEnvironment(const config::Config& c,
                                                                    const std::string& streamID,
                                                                    const std::string& exe) {
  const config::ForTmux own = config::OwnProgramVariables(c);
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&](const std::string& name, const std::string& value) { env.emplace_back(name, value); };
  set("ORVANE_STREAM_ID", streamID);
  if (!exe.empty()) set("ORVANE_BIN", exe);
  env.insert(env.end(), own.Set.begin(), own.Set.end());
  for (const auto& [name, field] : kForwardedEnv)
    if (const std::string& v = c.*field; !v.empty()) set(name, v);
  if (!c.stageGitUrl.empty()) {
    set("STAGE_GIT_URL", c.stageGitUrl);
    set("STAGE_GIT_TOKEN", c.stageGitToken);
    set("STAGE_DIR", c.stageDir);
  }
  return env;
}

std::string startEventBody(const std::string& streamID, const errors::Result<auth::ValidToken>& token) {
  protocol::SessionEvent event{.Event = protocol::kStartEvent, .StreamID = streamID};
  if (token && !token->access_token.empty()) {
    // The server identifies the user by the access token and its claims; the
    // long-lived refresh token is of no use to it and stays here.
    auto user = auth::ToJson(token->auth);
    user.erase("refresh_token");
    event.User = std::move(user);
  }
  return jsonutil::Encode(event);
}

// What the server's answer to the start gave: the PIN (empty when none) and
// the settings that passed the checks, already set in the stream's session.
struct Registration {
  std::string pin;
  std::vector<std::pair<std::string, std::string>> env;
};

Registration registerStream(const std::string& host, const std::string& token, const std::string& sessionName,
                            const std::string& body, std::chrono::milliseconds timeout) {
  auto resp = protocol::Send({.host = host, .token = token}, protocol::Call::kSessionEvent, body, timeout);
  if (!resp) {
    util::Debugf("[stream] start event failed: %s\n", resp.error().message.c_str());
    return {};
  }
  // A server may answer the registration with any success status (201 for
  // a stream it created); each carries the PIN and the settings.
  auto answer = protocol::ReadStartAnswer(*resp);
  if (!answer) {
    util::Debugf("[stream] start event: %s\n", answer.error().message.c_str());
    return {};
  }
  if (!answer->Problem.empty()) util::Debugf("[stream] start answer: %s\n", answer->Problem.c_str());
  std::vector<std::pair<std::string, std::string>> vars;
  for (auto& [name, value] : answer->Env) {
    if (!ServerEnvNameAllowed(name) || value.find('\0') != std::string::npos) {
      util::Debugf("[stream] ignored env %s from server\n", util::Quote(name).c_str());
      continue;
    }
    value = rewriteLocalURL(value, host);
    vars.emplace_back(name, value);
    tmux::SetEnvironment(sessionName, name, value);
    util::Debugf("[stream] set env %s from server\n", name.c_str());
  }
  return {answer->Pin, std::move(vars)};
}

// The value the server's settings give name, else the owner's own.
std::string settingOr(const std::vector<std::pair<std::string, std::string>>& env, const char* name,
                      const std::string& own) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  return own;
}


// The next pane number a stream continues with: what its previous session
// file kept, and past every pane it names.
int64_t nextPaneOf(const std::string& streamID) {
  int64_t next = 2;
  auto path = session::SessionFilePath(streamID);
  if (!path) return next;
  auto sf = session::ReadSessionFile(*path);
  if (!sf) return next;
  next = std::max(next, sf->NextPane);
  for (const auto& p : sf->Panes) {
    if (!p.PaneId.starts_with("pane")) continue;
    int64_t n = std::atoll(p.PaneId.c_str() + 4);
    next = std::max(next, n + 1);
  }
  return next;
}

}  // namespace

namespace {

// The stream's tmux session, its screens and settings, made anew.
errors::Status buildWorkspace(const config::Config& cfg, const std::string& streamID,
                              const std::string& sessionName, const std::string& exe) {
  const std::string program = exe.empty() ? "orvane" : exe;
  tmux::Workspace ws;
  ws.session = sessionName;
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) ws.dir = cwd.string();
  ws.infoCommand = screenCommand(program, "--info --stream-id " + util::ShellQuote(streamID));
  ws.helpCommand = screenCommand(program, "--help-screen --stream-id " + util::ShellQuote(streamID));
  ws.environment = sessionEnvironment(cfg, streamID, exe);
  ws.removed = config::OwnProgramVariables(cfg).Unset;
  ws.options.assign(std::begin(kStatusBar), std::end(kStatusBar));
  if (auto st = tmux::NewWorkspace(ws); !st) return errors::Fail("failed to create tmux session", st.error());
  BindFKeys(sessionName);
  return {};
}

types::SessionFile writeSessionFile(const std::string& streamID, const std::string& host,
                                    const types::PaneInfo& main, int64_t nextPane) {
  types::SessionFile sf;
  sf.StreamID = streamID;
  sf.ServerHost = host;
  sf.Workspace = session::WorkspaceDir();
  sf.Owner = util::GetProjectOwner();
  sf.Project = util::GetProjectName();
  sf.StartedAt = static_cast<int64_t>(std::time(nullptr));
  sf.PID = getpid();
  sf.ClaudeSessionID = main.ClaudeSessionID;
  sf.Panes = {{kMainPaneID, main.ClaudeSessionID}};
  sf.NextPane = nextPane;
  if (auto st = session::WriteSessionFile(sf); !st)
    util::Debugf("[stream] failed to write session file: %s\n", st.error().message.c_str());
  return sf;
}

// The first metadata of the main pane: the project (when shared) and
// whether viewers may type.
void firstMetadata(types::StreamStartedMsg& started, const types::SessionFile& sf, bool shareProjectInfo) {
  if (shareProjectInfo)
    started.StreamInfo = jsonutil::Compact(jsonutil::json{{"owner", sf.Owner},
                                                          {"project", sf.Project},
                                                          {"startedAt", sf.StartedAt},
                                                          {"subtype", "stream_info"},
                                                          {"type", "metadata"},
                                                          {"workspace", sf.Workspace}});
  started.Capabilities = jsonutil::Compact(jsonutil::json{
      {"keyboard", !started.KeyboardPin.empty()}, {"subtype", "capabilities"}, {"type", "metadata"}});
}

}  // namespace

StartResult StartStream(const StartRequest& request, const StartOptions& options) {
  const std::string& resumeStreamID = request.resumeStreamID;
  const std::string streamID = resumeStreamID.empty() ? util::GenerateStreamID() : resumeStreamID;
  const std::string sessionName = tmux::StreamSession(streamID);
  auto span = telemetry::Tracer().Start("orvane.stream.start");
  span.SetAttribute("stream.id", streamID);
  span.SetAttribute("stream.resumed", !resumeStreamID.empty());
  auto fail = [&span](errors::Error err) -> StartResult {
    span.RecordError(err);
    span.SetStatus(tracing::StatusCode::kError, err.message);
    return types::StreamErrorMsg{std::move(err)};
  };
  // The id becomes part of tmux names, paths and command lines.
  if (auto ok = util::ValidStreamID(streamID); !ok) return fail(ok.error());

  const std::string host = request.serverHost.empty() ? util::GetServerHost() : request.serverHost;
  span.SetAttribute("server.host", host);

  // Before the clean-up, which removes the file of a stream whose
  // orchestrator has gone: a resume continues that stream's numbering.
  const int64_t nextPane = resumeStreamID.empty() ? 2 : nextPaneOf(streamID);
  session::CleanStaleSessions();
  removeLeftovers(sessionName);

  std::string exe = options.exePath;
  if (exe.empty())
    if (auto own = util::ExecutablePath()) exe = *own;
  const config::Config& cfg = *config::Current();
  if (auto st = buildWorkspace(cfg, streamID, sessionName, exe); !st) return fail(st.error());

  // Without an answer from the server nobody can tell whether a login is
  // needed, and the start goes on.
  auto config = auth::FetchAuthConfig(host);
  auto token = auth::GetValidToken();
  if (config && config->AuthRequired && !token)
    return fail(errors::New("authentication required — run 'orvane login' first"));

  const Registration reg = registerStream(host, token ? token->access_token : "", sessionName,
                                          startEventBody(streamID, token), options.eventTimeout);
  if (reg.pin.empty()) util::Debugf("[stream] warning: could not get PIN from server\n");

  const SpawnPaneFunc& spawn = options.spawnPane ? options.spawnPane : SpawnPaneFunc(SpawnPane);
  auto pane = spawn(PaneRequest{sessionName, streamID, kMainPaneID, kMainPaneName, request.claudeResumeID, reg.env});
  if (!pane) return fail(errors::Wrap("failed to spawn main pane", pane.error()));
  tmux::SelectWindow(sessionName, tmux::kInfoWindow);
  const types::SessionFile sf = writeSessionFile(streamID, host, *pane, nextPane);

  types::StreamStartedMsg started;
  started.StreamID = streamID;
  started.URL = protocol::BuildViewerURL(host, streamID);
  started.PID = pane->TtydPID;
  started.ClaudeSessionID = pane->ClaudeSessionID;
  started.PinCode = reg.pin;
  started.KeyboardPin = settingOr(reg.env, "ORVANE_KEYBOARD_PIN", cfg.keyboardPin);
  started.Env = reg.env;
  firstMetadata(started, sf, request.shareProjectInfo);
  started.NextPane = nextPane;
  started.MainPane = std::move(*pane);
  span.SetStatus(tracing::StatusCode::kOk);
  return started;
}

}  // namespace orvane::stream
