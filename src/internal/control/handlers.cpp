// The control server's request handlers. Each copies what it needs from the
// SharedStatus under Mu and releases it before sending a message, calling the
// restart or tracing functions, touching files or writing the reply.
#include <cstdio>
#include <utility>

#include "internal/control/server_internal.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::control {
namespace {

using jsonutil::json;
using jsonutil::ordered_json;

constexpr char kStopReply[] =
    "{\"ok\":true,\"message\":\"Session will end in 10 seconds. Final metadata and transcript "
    "will be flushed before disconnecting.\"}";
constexpr char kRestartReply[] = "{\"ok\":true,\"message\":\"restart signal sent\"}";
constexpr char kOkReply[] = "{\"ok\":true}";

// Replies the socket's clients never look at the type of go out as the
// server's default for unlabelled text.
Reply plain(std::string body) { return Reply{200, std::move(body), kTextPlain}; }
Reply jsonReply(const ordered_json& j, const char* suffix = "") {
  return Reply{200, jsonutil::Compact(j) + suffix, kJSON};
}

// --- request bodies: a JSON object (or null); unknown keys are ignored,
// missing ones stay empty, a known key of the wrong type fails the decode.

class BodyReader {
 public:
  explicit BodyReader(const std::string& body) {
    auto j = jsonutil::Parse(body);
    ok_ = j.has_value() && (j->is_object() || j->is_null());
    if (ok_) j_ = std::move(*j);
  }
  void Text(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        ok_ = false;
    }
  }
  void Flag(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        ok_ = false;
    }
  }
  bool Ok() const { return ok_; }

 private:
  const json* find(const char* key) const {
    if (!ok_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  json j_;
  bool ok_ = false;
};

struct StartStreamBody {
  bool promptSharing = false;
  bool shareProjectInfo = false;
};
struct StopBody {
  std::string message, conclusion, gitCommit, gitBranch;
};
struct ConfigureOTELBody {
  std::string endpoint;
  bool insecure = false;
  std::string serviceName;
};

std::optional<StartStreamBody> decodeStartStream(const std::string& body) {
  StartStreamBody b;
  BodyReader r(body);
  r.Flag("promptSharing", b.promptSharing);
  r.Flag("shareProjectInfo", b.shareProjectInfo);
  return r.Ok() ? std::optional(b) : std::nullopt;
}

std::optional<StopBody> decodeStop(const std::string& body) {
  StopBody b;
  BodyReader r(body);
  r.Text("message", b.message);
  r.Text("conclusion", b.conclusion);
  r.Text("gitCommit", b.gitCommit);
  r.Text("gitBranch", b.gitBranch);
  return r.Ok() ? std::optional(b) : std::nullopt;
}

std::optional<ConfigureOTELBody> decodeConfigureOTEL(const std::string& body) {
  ConfigureOTELBody b;
  BodyReader r(body);
  r.Text("endpoint", b.endpoint);
  r.Flag("insecure", b.insecure);
  r.Text("service_name", b.serviceName);
  return r.Ok() ? std::optional(b) : std::nullopt;
}

void send(Listener& l, types::OrchestratorMsg msg) {
  if (l.send) l.send(std::move(msg));
}

// Restarts Claude Code in the stream's main window; the result is not ours to
// act on (the orchestrator learns of failures through its own restart path).
void restartMain(Listener& l, const std::string& tmuxSession, bool resume,
                 const std::string& claudeSessionId) {
  if (l.restart) (void)l.restart(tmuxSession, resume, claudeSessionId, {});
}

}  // namespace

Reply HandleStatus(Listener& l, const Request&) {
  ordered_json j;
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    // Keys in ascending order.
    j["pendingImages"] = l.status.PendingImages;
    j["phase"] = l.status.Phase;
    j["pinCode"] = l.status.PinCode;
    j["streamId"] = l.status.StreamID;
    j["uptime"] = l.status.Uptime;
    j["url"] = l.status.URL;
    j["viewers"] = l.status.Viewers;
  }
  return jsonReply(j);
}

Reply HandlePanes(Listener& l, const Request&) {
  std::optional<std::vector<types::PaneStatus>> panes;
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    panes = l.status.Panes;
  }
  return jsonReply(types::ToJson(panes));
}

Reply HandleFKey(Listener& l, const Request& r) {
  std::string key = r.Query("key");
  if (key.empty()) return TextError(400, R"({"error":"key parameter required"})");
  std::string action = key;
  if (key == "f10") {
    action = "stop";
    l.tasks.Go([&l] { send(l, types::ControlStopMsg{}); });
  } else if (key == "f6") {
    action = "restart_claude";
    l.tasks.Go([&l] {
      std::string tmuxSession, claudeSessionId;
      {
        std::lock_guard<std::mutex> lk(l.status.Mu);
        tmuxSession = l.status.TmuxSession;
        claudeSessionId = l.status.ClaudeSessionID;
      }
      restartMain(l, tmuxSession, true, claudeSessionId);
    });
  } else {
    if (key == "f2") action = "spawn_pane";
    if (key == "f5") action = "close_pane";
    send(l, types::FKeyActionMsg{key});
  }
  ordered_json j;
  j["action"] = action;
  j["ok"] = true;
  return jsonReply(j, "\n");
}

Reply HandleStartStream(Listener& l, const Request& r) {
  StartStreamBody b = decodeStartStream(r.body).value_or(StartStreamBody{});
  send(l, types::StartStreamRequestMsg{b.promptSharing, b.shareProjectInfo});
  return plain(kOkReply);
}

Reply HandleStopBroadcast(Listener& l, const Request& r) {
  types::ControlStopMsg msg;
  msg.Message = r.Query("message");
  msg.Conclusion = r.Query("conclusion");
  if (auto b = decodeStop(r.body)) {
    if (!b->message.empty()) msg.Message = b->message;
    if (!b->conclusion.empty()) msg.Conclusion = b->conclusion;
    msg.GitCommit = b->gitCommit;
    msg.GitBranch = b->gitBranch;
  }
  l.tasks.Go([&l, msg = std::move(msg)] { send(l, msg); });
  return plain(kStopReply);
}

Reply HandleRestartClaude(Listener& l, const Request& r) {
  bool resume = r.Query("clearContext") != "true";
  std::string tmuxSession, claudeSessionId;
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    claudeSessionId = l.status.ClaudeSessionID;
    tmuxSession = l.status.TmuxSession;
  }
  if (util::DebugEnabled())
    std::fprintf(stderr, "[control] restart-claude request received (resume=%s, claudeSessionID=%s)\n",
                 resume ? "true" : "false", claudeSessionId.c_str());
  l.tasks.Go([&l, resume, tmuxSession, claudeSessionId] {
    if (util::DebugEnabled())
      std::fprintf(stderr, "[control] executing restart for session=%s resume=%s\n",
                   tmuxSession.c_str(), resume ? "true" : "false");
    restartMain(l, tmuxSession, resume, claudeSessionId);
    send(l, types::ControlRestartMsg{});
  });
  return plain(kRestartReply);
}

Reply HandleChangeServer(Listener& l, const Request& r) {
  std::string host = r.Query("host");
  if (host.empty()) return TextError(400, R"({"error":"host parameter required"})");
  if (!util::ValidServerHost(host)) return TextError(400, R"({"error":"invalid host"})");
  std::string url, streamId;
  std::shared_ptr<types::ConnHandle> conn;
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    l.status.ServerHost = host;
    l.status.URL = util::BuildViewerURL(host, l.status.StreamID);
    url = l.status.URL;
    conn = l.status.ServerConn;
    streamId = l.status.StreamID;
  }
  // No stream or no file: nothing to rewrite.
  if (auto path = session::SessionFilePath(streamId)) {
    if (auto sf = session::ReadSessionFile(*path)) {
      sf->ServerHost = host;
      (void)session::WriteSessionFile(*sf);
    }
  }
  send(l, types::ControlServerChangedMsg{url});
  // The relay loses its connection and reconnects to ServerHost, now the new host.
  if (conn && conn->Close) conn->Close();
  ordered_json j;
  j["ok"] = true;
  j["serverHost"] = host;
  j["url"] = url;
  return jsonReply(j);
}

Reply HandleImageQueued(Listener& l, const Request& r) {
  auto img = types::Decode<types::PendingImage>(r.body);
  if (!img) return TextError(400, "invalid json");
  send(l, types::ImageQueuedMsg{std::move(*img)});
  return plain(kOkReply);
}

Reply HandleConfigureOTEL(Listener& l, const Request& r) {
  auto b = decodeConfigureOTEL(r.body);
  if (!b) return TextError(400, R"({"error":"invalid json"})");
  if (b->endpoint.empty()) return TextError(400, R"({"error":"endpoint is required"})");

  // Two reconfigurations at once would both shut down the same provider and
  // leak one of the new ones; one at a time keeps OtelShutdown the live one.
  std::lock_guard<std::mutex> serial(l.otelMu);
  OtelShutdownFunc previous;
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    previous = l.status.OtelShutdown;
  }
  errors::Result<OtelShutdownFunc> next =
      l.configureOTEL(previous, b->endpoint, b->insecure, b->serviceName);
  if (!next) {
    ordered_json j;
    j["error"] = next.error().message;
    j["ok"] = false;
    return Reply{500, jsonutil::Compact(j), kTextPlain};
  }
  {
    std::lock_guard<std::mutex> lk(l.status.Mu);
    l.status.OtelShutdown = std::move(*next);
  }
  ordered_json j;
  j["endpoint"] = b->endpoint;
  j["insecure"] = b->insecure;
  j["ok"] = true;
  j["service_name"] = b->serviceName;
  return jsonReply(j);
}

}  // namespace orvane::control
