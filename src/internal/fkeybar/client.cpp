#include "internal/fkeybar/client.h"

#include "httpc/httpc.h"
#include "internal/session/session.h"
#include "jsonutil/jsonutil.h"

namespace orvane::fkeybar {
namespace {

// The host carries no meaning: the connection goes to the socket.
constexpr std::string_view kBaseURL = "http://localhost";

}  // namespace

errors::Result<StatusResponse> DecodeStatus(std::string_view body) {
  auto j = jsonutil::Parse(body);
  if (!j) return errors::Fail("failed to decode status", j.error());
  StatusResponse s;
  if (j->is_null()) return s;
  if (!j->is_object()) return errors::Fail("failed to decode status: not an object");
  s.StreamID = jsonutil::String(*j, "streamId");
  s.URL = jsonutil::String(*j, "url");
  s.PinCode = jsonutil::String(*j, "pinCode");
  s.Viewers = jsonutil::Int(*j, "viewers");
  s.Uptime = jsonutil::String(*j, "uptime");
  s.Phase = jsonutil::String(*j, "phase");
  return s;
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
  if (!claudeResumeID.empty()) body["claudeResumeId"] = claudeResumeID;
  req.body = jsonutil::Compact(body);
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return {};
}

Client NewClient() { return Client(session::OrvaneDir() + "/control.sock"); }

}  // namespace orvane::fkeybar
