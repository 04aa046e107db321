// The stream start. It runs on the state machine's command thread and yields
// one message. Order matters: the server's environment settings are applied
// to this process before the main pane, its ttyd and its relay start, so they
// inherit them.
//
// Threads it leaves behind, each deliberately: the token refresh loop (one per
// process, owned by refreshLoopSlot, replaced by the next start and joined at
// exit) and the two first-metadata senders (detached; each ends after its
// delay and one put that never waits).
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/auth/auth.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/stream/pane.h"
#include "config/config.h"
#include "internal/stream/workspace.h"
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
constexpr const char* kForwardedEnv[] = {
    "ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE", "ORVANE_KEYBOARD_PIN",
    "DEDEZUDU_JOB_ID",      "DEDEZUDU_TOKEN",              "DEDEZUDU_BASE_URL",          "DEDEZUDU_OWNER",
    "DEDEZUDU_PROJECT_NAME",
};

std::string envValue(const char* name) { return config::Current()->Lookup(name); }

// The process's token refresh loop; a function-local static, so it is joined
// at exit.
struct RefreshLoopSlot {
  std::mutex mu;  // guards loop
  std::unique_ptr<auth::TokenRefreshLoop> loop;
};
RefreshLoopSlot& refreshLoopSlot() {
  static RefreshLoopSlot slot;
  return slot;
}

void startTokenRefresh() {
  auto next = auth::StartTokenRefreshLoop();
  auto& slot = refreshLoopSlot();
  std::unique_ptr<auth::TokenRefreshLoop> previous;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    previous = std::move(slot.loop);
    slot.loop = std::move(next);
  }
  // previous is stopped and joined here, outside the lock.
}

void removeLeftovers(const std::string& sessionName) {
  for (const auto& name : tmux::ListSessions())
    if (name.starts_with(tmux::TtydSession(sessionName, ""))) tmux::KillSession(name);
  tmux::KillSession(sessionName);
}

std::vector<std::pair<std::string, std::string>> sessionEnvironment(const std::string& streamID,
                                                                    const std::string& exe,
                                                                    const config::ForTmux& own) {
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&](const std::string& name, const std::string& value) { env.emplace_back(name, value); };
  set("ORVANE_STREAM_ID", streamID);
  if (!exe.empty()) set("ORVANE_BIN", exe);
  env.insert(env.end(), own.Set.begin(), own.Set.end());
  for (const char* name : kForwardedEnv)
    if (auto v = envValue(name); !v.empty()) set(name, v);
  if (auto git = envValue("STAGE_GIT_URL"); !git.empty()) {
    set("STAGE_GIT_URL", git);
    set("STAGE_GIT_TOKEN", envValue("STAGE_GIT_TOKEN"));
    set("STAGE_DIR", envValue("STAGE_DIR"));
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

// Registers the stream and applies the server's settings; returns the PIN,
// empty when the server gave none.
std::string registerStream(const std::string& host, const std::string& token, const std::string& sessionName,
                           const std::string& body, std::chrono::milliseconds timeout) {
  auto resp = protocol::Send({.host = host, .token = token}, protocol::Call::kSessionEvent, body, timeout);
  if (!resp) {
    util::Debugf("[stream] start event failed: %s\n", resp.error().message.c_str());
    return "";
  }
  // A server may answer the registration with any success status (201 for
  // a stream it created); each carries the PIN and the settings.
  auto answer = protocol::ReadStartAnswer(*resp);
  if (!answer) {
    util::Debugf("[stream] start event: %s\n", answer.error().message.c_str());
    return "";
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
  // Published before the main pane starts: its terminal server and relay are
  // given this environment, and the relay checks keys against the PIN in it.
  if (!vars.empty()) config::Publish(config::WithVariables(*config::Current(), vars));
  return answer->Pin;
}

void sendLater(queue::QueuePtr<std::string> q, std::chrono::milliseconds delay, std::function<std::string()> build) {
  std::thread([q = std::move(q), delay, build = std::move(build)] {
    std::this_thread::sleep_for(delay);
    types::OfferMetadata(q, build());
  }).detach();
}

}  // namespace

std::string screenCommand(const std::string& exe, const std::string& args) {
  // The screens' own program maps a fraction of what orvane does, and six or
  // more screens live as long as the broadcast; a lone orvane runs them itself.
  const std::string own = util::ProgramBeside(exe, "orvane-fkeybar");
  std::string cmd = (own.empty() ? util::ShellQuote(exe) + " fkeybar" : util::ShellQuote(own)) + " " + args;
  if (auto tp = envValue("TERM_PROGRAM"); !tp.empty()) cmd = "TERM_PROGRAM=" + util::ShellQuote(tp) + " " + cmd;
  return cmd;
}

namespace {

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

StartResult StartStream(const StartRequest& request, const StartOptions& options) {
  const bool shareProjectInfo = request.shareProjectInfo;
  const std::string& resumeStreamID = request.resumeStreamID;
  const std::string& claudeResumeID = request.claudeResumeID;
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
  const std::string program = exe.empty() ? "orvane" : exe;
  tmux::Workspace ws;
  ws.session = sessionName;
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) ws.dir = cwd.string();
  ws.infoCommand = screenCommand(program, "--info --stream-id " + util::ShellQuote(streamID));
  ws.helpCommand = screenCommand(program, "--help-screen --stream-id " + util::ShellQuote(streamID));
  const config::ForTmux own = config::OwnProgramVariables(*config::Current());
  ws.environment = sessionEnvironment(streamID, exe, own);
  ws.removed = own.Unset;
  ws.options.assign(std::begin(kStatusBar), std::end(kStatusBar));
  if (auto st = tmux::NewWorkspace(ws); !st) return fail(errors::Wrap("failed to create tmux session", st.error()));
  BindFKeys(sessionName);

  // Without an answer from the server nobody can tell whether a login is
  // needed, and the start goes on.
  auto config = auth::FetchAuthConfig(host);
  auto token = auth::GetValidToken();
  if (config && config->AuthRequired && !token)
    return fail(errors::New("authentication required — run 'orvane login' first"));
  startTokenRefresh();

  const std::string pin = registerStream(host, token ? token->access_token : "", sessionName,
                                         startEventBody(streamID, token), options.eventTimeout);
  if (pin.empty()) util::Debugf("[stream] warning: could not get PIN from server\n");
  else util::Debugf("[stream] got PIN: %s\n", pin.c_str());

  const SpawnPaneFunc& spawn = options.spawnPane ? options.spawnPane : SpawnPaneFunc(SpawnPane);
  broadcast::RelayLink link = request.mainLink;
  if (!link.serverHost) link.serverHost = [host] { return host; };
  auto pane = spawn(PaneRequest{sessionName, streamID, kMainPaneID, kMainPaneName, claudeResumeID, link});
  if (!pane) return fail(errors::Wrap("failed to spawn main pane", pane.error()));

  tmux::SelectWindow(sessionName, tmux::kInfoWindow);

  types::SessionFile sf;
  sf.StreamID = streamID;
  sf.ServerHost = host;
  sf.Workspace = session::WorkspaceDir();
  sf.Owner = util::GetProjectOwner();
  sf.Project = util::GetProjectName();
  sf.StartedAt = static_cast<int64_t>(std::time(nullptr));
  sf.PID = getpid();
  sf.ClaudeSessionID = pane->ClaudeSessionID;
  sf.Panes = {{kMainPaneID, pane->ClaudeSessionID}};
  sf.NextPane = nextPane;
  if (auto st = session::WriteSessionFile(sf); !st)
    util::Debugf("[stream] failed to write session file: %s\n", st.error().message.c_str());

  if (pane->MetaCh) {
    if (shareProjectInfo)
      sendLater(pane->MetaCh, options.streamInfoDelay, [sf] {
        return jsonutil::Compact(jsonutil::json{{"owner", sf.Owner},
                                                {"project", sf.Project},
                                                {"startedAt", sf.StartedAt},
                                                {"subtype", "stream_info"},
                                                {"type", "metadata"},
                                                {"workspace", sf.Workspace}});
      });
    // Read when sent: the server's answer may have set the keyboard PIN.
    sendLater(pane->MetaCh, options.capabilitiesDelay, [] {
      return jsonutil::Compact(jsonutil::json{
          {"keyboard", !envValue("ORVANE_KEYBOARD_PIN").empty()}, {"subtype", "capabilities"}, {"type", "metadata"}});
    });
  }

  types::StreamStartedMsg started;
  started.StreamID = streamID;
  started.URL = protocol::BuildViewerURL(host, streamID);
  started.PID = pane->TtydPID;
  started.TtydPort = pane->TtydPort;
  started.MetaCh = pane->MetaCh;
  started.ClaudeSessionID = pane->ClaudeSessionID;
  started.PinCode = pin;
  started.NextPane = nextPane;
  started.MainPane = std::move(*pane);
  span.SetStatus(tracing::StatusCode::kOk);
  return started;
}

}  // namespace orvane::stream
