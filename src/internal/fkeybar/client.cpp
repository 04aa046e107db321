/*
 * Sends the screens' requests over the orchestrator's control socket and decodes what comes back.
 * Each request is built from local values plus the stored path and timeout, so threads can share
 * one Client. The /status reply and the event lines go through the same field mapping, after their
 * decoders have checked the JSON's outer shape. Failures come back as error values, with a prefix
 * where decoding or a stream start failed.
 */
#include "internal/fkeybar/client.h"

#include <algorithm>

#include "httpc/httpc.h"
#include "internal/session/session.h"
#include "jsonutil/jsonutil.h"

namespace orvane::fkeybar {
namespace {

// The host carries no meaning: the connection goes to the socket.
constexpr std::string_view kBaseURL = "http://localhost";

// The strings of the array at key; anything else is skipped. Bounded: a
// longer pane list is no status an orchestrator sends.
template <class J>
std::vector<std::string> paneIds(const J& obj, const char* key) {
  constexpr size_t kMaxPanes = 256;
  std::vector<std::string> ids;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return ids;
  // Entries that are not strings don't count towards the limit; once 256 ids are held, the rest
  // are passed over without an error.
  for (const auto& id : *it)
    if (id.is_string() && ids.size() < kMaxPanes) ids.push_back(id.template get<std::string>());
  return ids;
}

}  // namespace

namespace {

// Both callers must have checked that j is an object, since the lookups here rely on find by key.
template <class J>
StatusResponse statusOf(const J& j) {
  StatusResponse s;
  s.StreamID = jsonutil::String(j, "streamId");
  s.URL = jsonutil::String(j, "url");
  s.PinCode = jsonutil::String(j, "pinCode");
  s.Viewers = jsonutil::Int(j, "viewers");
  s.Uptime = jsonutil::String(j, "uptime");
  s.Phase = jsonutil::String(j, "phase");
  s.MetadataDropped = jsonutil::Int(j, "metadataDropped");
  s.Reconnecting = paneIds(j, "reconnecting");
  s.Failed = paneIds(j, "failed");
  // A missing or non-boolean value keeps the default of true, so redaction is not shown as off
  // merely because the key was absent.
  if (auto it = j.find("redact"); it != j.end() && it->is_boolean()) s.Redact = it->template get<bool>();
  s.Redactions = jsonutil::Int(j, "redactions");
  // Left empty unless the value is an integer, so an age of 0 stays distinct from no age at all;
  // 1.5 would also leave it empty.
  if (auto it = j.find("uptimeSeconds"); it != j.end() && it->is_number_integer())
    s.UptimeSeconds = it->template get<int64_t>();
  s.WrongJoinCodes = jsonutil::Int(j, "wrongJoinCodes");
  s.NewPinPending = jsonutil::Bool(j, "newPinPending");
  s.NewPinError = jsonutil::String(j, "newPinError");
  s.StartError = jsonutil::String(j, "startError");
  return s;
}

}  // namespace

errors::Result<StatusResponse> DecodeStatus(std::string_view body) {
  auto j = jsonutil::Parse(body);
  if (!j) return errors::Fail("failed to decode status", j.error());
  // A null reply counts as a status with every field at its default, whereas DecodeEvent treats
  // null as an error.
  if (j->is_null()) return StatusResponse{};
  if (!j->is_object()) return errors::Fail("failed to decode status: not an object");
  return statusOf(*j);
}

errors::Result<std::optional<StatusEvent>> DecodeEvent(std::string_view line) {
  auto j = jsonutil::Parse(line);
  if (!j) return errors::Fail("failed to decode event", j.error());
  if (!j->is_object()) return errors::Fail("failed to decode event: not an object");
  const std::string type = jsonutil::String(*j, "type");
  // Other kinds of line are a success without a value, so the caller can pass over them without
  // taking the stream for broken.
  if (type != "init" && type != "status") return std::optional<StatusEvent>();
  StatusEvent ev{statusOf(*j), std::nullopt};
  // A missing key leaves Panes empty, but a list that fails to decode fails the whole event, so a
  // status never arrives with half-read panes.
  if (auto it = j->find("panes"); it != j->end()) {
    if (auto st = types::FromJson(*it, ev.Panes); !st) return errors::Fail("failed to decode panes", st.error());
  }
  return std::optional<StatusEvent>(std::move(ev));
}

// Two passes: known panes first, in pane order, then the unknown ids in the order given. With
// panes a "Main" and b "Pane 2", the ids {x, b, a} give "Main, Pane 2, x".
std::string PaneNames(const std::vector<std::string>& ids, const std::vector<types::PaneStatus>& panes) {
  std::string out;
  auto add = [&](const std::string& name) { out += (out.empty() ? "" : ", ") + name; };
  for (const auto& p : panes)
    if (std::find(ids.begin(), ids.end(), p.PaneId) != ids.end()) add(p.Name);
  for (const auto& id : ids) {
    if (std::none_of(panes.begin(), panes.end(), [&](const types::PaneStatus& p) { return p.PaneId == id; }))
      add(id);
  }
  return out;
}

errors::Result<StatusResponse> Client::GetStatus() const {
  httpc::Request req;
  req.url = std::string(kBaseURL) + "/status";
  req.unix_socket = sockPath_;
  req.timeout = timeout_;
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return DecodeStatus(resp->body);
}

errors::Result<std::optional<std::vector<types::PaneStatus>>> Client::GetPanes() const {
  httpc::Request req;
  req.url = std::string(kBaseURL) + "/panes";
  req.unix_socket = sockPath_;
  req.timeout = timeout_;
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  auto panes = types::Decode<std::optional<std::vector<types::PaneStatus>>>(resp->body);
  if (!panes) return errors::Fail("failed to decode panes", panes.error());
  return *panes;
}

errors::Status Client::PostFKey(std::string_view key) const {
  httpc::Request req;
  req.method = "POST";
  // Escaped so that a key holding a character such as & still arrives as one query value.
  req.url = std::string(kBaseURL) + "/fkey?key=" + httpc::Escape(key);
  req.unix_socket = sockPath_;
  req.timeout = timeout_;
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return {};
}

errors::Status Client::PostStartStream(bool promptSharing, bool shareProjectInfo,
                                      const std::string& claudeResumeID) const {
  httpc::Request req;
  req.method = "POST";
  req.url = std::string(kBaseURL) + "/start-stream";
  req.unix_socket = sockPath_;
  req.timeout = timeout_;
  req.headers.emplace_back("Content-Type", "application/json");
  jsonutil::ordered_json body;
  body["promptSharing"] = promptSharing;
  body["shareProjectInfo"] = shareProjectInfo;
  // Left out when empty; the server's decoder leaves a missing key empty, so both mean that no
  // conversation is resumed.
  if (!claudeResumeID.empty()) body["claudeResumeId"] = claudeResumeID;
  req.body = jsonutil::Compact(body);
  auto resp = httpc::Do(req);
  if (!resp) return errors::Fail("cannot reach orvane at " + sockPath_, resp.error());
  // Here the answer matters, unlike in the other posts. The reason is the "error" string of a JSON
  // object body; without one, a 503 reads "orvane refused the start: status 503".
  if (resp->status < 200 || resp->status > 299) {
    std::string why;
    if (auto j = jsonutil::Parse(resp->body); j && j->is_object()) why = jsonutil::String(*j, "error");
    return errors::Fail("orvane refused the start: " + (why.empty() ? "status " + std::to_string(resp->status) : why));
  }
  return {};
}

// The path is appended as it stands, so it must begin with a slash and already be escaped.
errors::Status Client::post(const std::string& path) const {
  httpc::Request req;
  req.method = "POST";
  req.url = std::string(kBaseURL) + path;
  req.unix_socket = sockPath_;
  req.timeout = timeout_;
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return {};
}

errors::Status Client::PostNewPin() const { return post("/new-pin"); }

errors::Status Client::PostStop() const { return post("/stop-broadcast"); }

// Connects to nothing yet: the constructor just stores the path and the default limit of 5000 ms.
Client NewClient() { return Client(session::OrvaneDir() + "/control.sock"); }

}  // namespace orvane::fkeybar
