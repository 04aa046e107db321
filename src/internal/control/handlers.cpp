// The control server's request handlers. They read the status the state
// machine publishes and ask it for every change with a message; where the
// caller must know the outcome (start, stop) they wait for its answer.
#include <cstdio>
#include <utility>

#include "internal/protocol/protocol.h"
#include "internal/control/server_internal.h"
#include "internal/redact/redact.h"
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

}  // namespace

std::optional<StartStreamBody> decodeStartStream(const std::string& body) {
  StartStreamBody b;
  BodyReader r(body);
  r.Flag("promptSharing", b.promptSharing);
  r.Flag("shareProjectInfo", b.shareProjectInfo);
  r.Text("claudeResumeId", b.claudeResumeId);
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

namespace {

void send(Listener& l, types::OrchestratorMsg msg) {
  if (l.send) l.send(std::move(msg));
}

Reply jsonError(unsigned status, const std::string& why) {
  ordered_json j;
  j["error"] = why;
  return Reply{status, jsonutil::Compact(j), kJSON};
}

// The message with a fresh verdict to answer it.
template <class M>
Question question(M msg, Reply accepted) {
  msg.Answer = std::make_shared<types::Verdict>();
  types::VerdictPtr verdict = msg.Answer;
  return Question{std::move(msg), std::move(verdict), std::move(accepted)};
}

}  // namespace

Reply HandleStatus(Listener& l, const Request&) {
  ordered_json j = types::StatusJSON(l.status.Snapshot());
  // The process's own redactor and count, fresher than the published copy:
  // the relays run in this process.
  j["redact"] = redact::Active()->Enabled();
  j["redactions"] = redact::Count();
  return jsonReply(j);
}

Reply HandlePanes(Listener& l, const Request&) {
  return jsonReply(types::ToJson(l.status.Snapshot().Panes));
}

Reply HandleFKey(Listener& l, const Request& r) {
  std::string key = r.Query("key");
  if (key.empty()) return TextError(400, R"({"error":"key parameter required"})");
  static const std::pair<const char*, const char*> kActions[] = {
      {"f2", "spawn_pane"}, {"f3", "previous_pane"}, {"f4", "next_pane"}, {"f5", "close_pane"},
      {"f6", "restart_claude"}, {"f10", "stop"}};
  std::string action = key;
  for (auto [k, a] : kActions)
    if (key == k) action = a;
  // Whether it acts is the state machine's to say: F10 stops a broadcast,
  // and in the lobby, where there is none, does nothing.
  send(l, types::FKeyActionMsg{key});
  ordered_json j;
  j["action"] = action;
  j["ok"] = true;
  return jsonReply(j, "\n");
}

Reply NoAnswer() { return jsonError(503, "the orchestrator did not answer"); }
Reply Refused(const std::string& why) { return jsonError(409, why); }

Question AskStartStream(Listener&, const Request& r) {
  StartStreamBody b = decodeStartStream(r.body).value_or(StartStreamBody{});
  return question(types::StartStreamRequestMsg{b.promptSharing, b.shareProjectInfo, b.claudeResumeId, {}},
                  jsonReply(ordered_json{{"ok", true}}));
}

// Answered once the request is on its way to the server: its outcome, the
// new code or why there is none, shows in the status.
Question AskNewPin(Listener&, const Request&) {
  return question(types::NewPinRequestMsg{}, jsonReply(ordered_json{{"ok", true}}));
}

Question AskStopBroadcast(Listener&, const Request& r) {
  types::ControlStopMsg msg;
  msg.Message = r.Query("message");
  msg.Conclusion = r.Query("conclusion");
  if (auto b = decodeStop(r.body)) {
    if (!b->message.empty()) msg.Message = b->message;
    if (!b->conclusion.empty()) msg.Conclusion = b->conclusion;
    msg.GitCommit = b->gitCommit;
    msg.GitBranch = b->gitBranch;
  }
  // Answered once the stop is under way, so a status asked for after this
  // reply already says "stopping".
  return question(std::move(msg), plain(kStopReply));
}

Reply HandleRestartClaude(Listener& l, const Request& r) {
  const bool resume = r.Query("clearContext") != "true";
  if (util::DebugEnabled())
    std::fprintf(stderr, "[control] restart-claude request received (resume=%s)\n", resume ? "true" : "false");
  send(l, types::RestartAgentMsg{resume});
  return plain(kRestartReply);
}

Reply HandleChangeServer(Listener& l, const Request& r) {
  std::string host = r.Query("host");
  if (host.empty()) return TextError(400, R"({"error":"host parameter required"})");
  if (!protocol::ValidServerHost(host)) return TextError(400, R"({"error":"invalid host"})");
  send(l, types::ServerChangeMsg{host});
  const std::string streamId = l.status.Snapshot().StreamID;
  ordered_json j;
  j["ok"] = true;
  j["serverHost"] = host;
  j["url"] = protocol::BuildViewerURL(host, streamId);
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
    std::lock_guard<std::mutex> lk(l.otel->mu);
    previous = l.otel->shutdown;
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
    std::lock_guard<std::mutex> lk(l.otel->mu);
    l.otel->shutdown = std::move(*next);
  }
  ordered_json j;
  j["endpoint"] = b->endpoint;
  j["insecure"] = b->insecure;
  j["ok"] = true;
  j["service_name"] = b->serviceName;
  return jsonReply(j);
}

}  // namespace orvane::control
