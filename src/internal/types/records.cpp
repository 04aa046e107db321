#include "internal/types/records.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace orvane::types {
namespace {

// Times in files are Unix seconds that the tool adds to and converts to clock
// types counting nanoseconds: anything outside 1970..2100 is refused rather
// than overflowing that arithmetic.
constexpr int64_t kMaxUnixSeconds = 4102444800;  // 2100-01-01
constexpr int64_t kMaxPid = INT32_MAX;

// Reads the fields of one JSON object into a record. The first field of the
// wrong JSON type is remembered as the error; later reads are still made so
// the caller gets every field that could be read.
template <class J>
class Reader {
 public:
  Reader(const J& j, const char* what) : j_(j), what_(what) {
    if (!j.is_object() && !j.is_null()) fail("", "an object");
  }

  void Str(const char* key, std::string& out) {
    if (const J* v = find(key)) {
      if (v->is_string()) out = v->template get<std::string>();
      else fail(key, "a string");
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const J* v = find(key)) {
      if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->template get<uint64_t>() > uint64_t(INT64_MAX))
          fail(key, "a 64-bit integer");
        else out = v->template get<int64_t>();
      } else {
        fail(key, "an integer");
      }
    }
  }
  // An integer that must lie in [lo, hi]; a value outside is a decode error.
  void Int(const char* key, int64_t& out, int64_t lo, int64_t hi) {
    int64_t v = out;
    Int(key, v);
    if (v == out) return;
    if (v < lo || v > hi) return fail(key, "an integer in range");
    out = v;
  }
  void Bool(const char* key, bool& out) {
    if (const J* v = find(key)) {
      if (v->is_boolean()) out = v->template get<bool>();
      else fail(key, "a boolean");
    }
  }
  // A raw value, present even when it is null.
  void Raw(const char* key, std::optional<ordered_json>& out) {
    if (!j_.is_object()) return;
    auto it = j_.find(key);
    if (it != j_.end()) out = ordered_json(*it);
  }
  template <class T>
  void Object(const char* key, T& out) {
    if (const J* v = find(key)) {
      if (auto st = FromJson(*v, out); !st) adopt(key, st.error());
    }
  }
  template <class T>
  void List(const char* key, std::vector<T>& out) {
    const J* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "an array");
    out.clear();
    for (const auto& item : *v) {
      T t{};
      if (auto st = FromJson(item, t); !st) adopt(key, st.error());
      out.push_back(std::move(t));
    }
  }

  errors::Status Done() const {
    if (err_.empty()) return {};
    return errors::Fail(std::string("cannot decode ") + what_ + ": " + err_, errors::Kind::kInvalid);
  }

 private:
  // A missing key and a null value both leave the field as it is.
  const J* find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (!err_.empty()) return;
    err_ = *key ? std::string("field ") + key + ": expected " + want : std::string("expected ") + want;
  }
  void adopt(const char* key, const errors::Error& e) {
    if (err_.empty()) err_ = std::string("field ") + key + ": " + e.message;
  }

  const J& j_;
  const char* what_;
  std::string err_;
};

template <class J>
errors::Status decode(const J& j, PaneStatus& out) {
  Reader<J> r(j, "pane status");
  r.Str("paneId", out.PaneId);
  r.Str("name", out.Name);
  r.Bool("active", out.Active);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, SessionFilePaneEntry& out) {
  Reader<J> r(j, "pane entry");
  r.Str("paneId", out.PaneId);
  r.Str("claudeSessionId", out.ClaudeSessionID);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, SessionFile& out) {
  Reader<J> r(j, "session file");
  r.Str("streamId", out.StreamID);
  r.Str("serverHost", out.ServerHost);
  r.Str("workspace", out.Workspace);
  r.Str("owner", out.Owner);
  r.Str("project", out.Project);
  r.Int("startedAt", out.StartedAt, 0, kMaxUnixSeconds);
  r.Int("pid", out.PID, 0, kMaxPid);
  r.Str("claudeSessionId", out.ClaudeSessionID);
  r.List("panes", out.Panes);
  r.Int("nextPane", out.NextPane);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, ChatMsg& out) {
  Reader<J> r(j, "chat message");
  r.Str("type", out.Type);
  r.Str("username", out.Username);
  r.Str("text", out.Text);
  r.Str("streamId", out.StreamID);
  r.Int("timestamp", out.Timestamp);
  r.Int("count", out.Count);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, PendingImage& out) {
  Reader<J> r(j, "pending image");
  r.Str("imageId", out.ImageID);
  r.Str("imageData", out.ImageData);
  r.Str("caption", out.Caption);
  r.Int("timestamp", out.Timestamp);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, AuthUserInfo& out) {
  Reader<J> r(j, "user info");
  r.Str("sub", out.Sub);
  r.Str("preferred_username", out.PreferredUsername);
  r.Str("email", out.Email);
  r.Str("picture", out.Picture);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, AuthData& out) {
  Reader<J> r(j, "auth data");
  r.Str("access_token", out.AccessToken);
  r.Str("refresh_token", out.RefreshToken);
  r.Int("expires_at", out.ExpiresAt, 0, kMaxUnixSeconds);
  r.Str("keycloak_url", out.KeycloakURL);
  r.Str("realm", out.Realm);
  r.Str("client_id", out.ClientID);
  r.Object("user", out.User);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, AuthConfigResponse& out) {
  Reader<J> r(j, "auth config");
  r.Str("keycloakUrl", out.KeycloakURL);
  r.Str("realm", out.Realm);
  r.Str("clientId", out.ClientID);
  r.Bool("authRequired", out.AuthRequired);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, JsonrpcRequest& out) {
  Reader<J> r(j, "json-rpc request");
  r.Str("jsonrpc", out.Jsonrpc);
  r.Raw("id", out.ID);
  r.Str("method", out.Method);
  r.Raw("params", out.Params);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, RPCError& out) {
  Reader<J> r(j, "json-rpc error");
  r.Int("code", out.Code);
  r.Str("message", out.Message);
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, JsonrpcResponse& out) {
  Reader<J> r(j, "json-rpc response");
  r.Str("jsonrpc", out.Jsonrpc);
  std::optional<ordered_json> id;
  r.Raw("id", id);
  out.ID = id ? std::move(*id) : ordered_json(nullptr);
  r.Raw("result", out.Result);
  if (out.Result && out.Result->is_null()) out.Result.reset();
  if (j.is_object() && j.contains("error") && !j.at("error").is_null()) {
    out.Error.emplace();
    r.Object("error", *out.Error);
  }
  return r.Done();
}

template <class J>
errors::Status decode(const J& j, std::optional<std::vector<PaneStatus>>& out) {
  out.reset();
  if (j.is_null()) return {};
  if (!j.is_array()) return errors::Fail("cannot decode pane list: expected an array", errors::Kind::kInvalid);
  out.emplace();
  for (const auto& item : j) {
    PaneStatus p;
    if (auto st = decode(item, p); !st) return st;
    out->push_back(std::move(p));
  }
  return {};
}

}  // namespace

void OfferMetadata(const queue::QueuePtr<std::string>& q, std::string msg) {
  if (!q) return;
  auto dropped = q->PushDropOldest(std::move(msg));
  if (!dropped) return;
  constexpr size_t kShownBytes = 80;
  std::fprintf(stderr, "[broadcast] metadata queue full: dropped %s (%llu dropped in all)\n",
               dropped->substr(0, kShownBytes).c_str(), static_cast<unsigned long long>(q->Dropped()));
}

PaneInfo NewPaneInfo(std::string paneId, std::string name) {
  PaneInfo p;
  p.TmuxWindow = paneId;
  p.PaneId = std::move(paneId);
  p.Name = std::move(name);
  p.Active = true;
  p.MetaCh = queue::Make<std::string>(kMetaChCapacity);
  p.Done = queue::Make<bool>(1);
  return p;
}

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kMenu: return "menu";
    case Phase::kStarting: return "starting";
    case Phase::kLive: return "live";
    case Phase::kStopping: return "stopping";
  }
  return "menu";
}

ordered_json ToJson(const PaneStatus& v) {
  ordered_json j = ordered_json::object();
  j["paneId"] = v.PaneId;
  j["name"] = v.Name;
  j["active"] = v.Active;
  return j;
}

ordered_json ToJson(const std::optional<std::vector<PaneStatus>>& panes) {
  if (!panes) return nullptr;
  ordered_json j = ordered_json::array();
  for (const auto& p : *panes) j.push_back(ToJson(p));
  return j;
}

ordered_json ToJson(const SessionFilePaneEntry& v) {
  ordered_json j = ordered_json::object();
  j["paneId"] = v.PaneId;
  j["claudeSessionId"] = v.ClaudeSessionID;
  return j;
}

ordered_json ToJson(const SessionFile& v) {
  ordered_json j = ordered_json::object();
  j["streamId"] = v.StreamID;
  j["serverHost"] = v.ServerHost;
  j["workspace"] = v.Workspace;
  if (!v.Owner.empty()) j["owner"] = v.Owner;
  j["project"] = v.Project;
  j["startedAt"] = v.StartedAt;
  j["pid"] = v.PID;
  if (!v.ClaudeSessionID.empty()) j["claudeSessionId"] = v.ClaudeSessionID;
  if (!v.Panes.empty()) {
    ordered_json panes = ordered_json::array();
    for (const auto& p : v.Panes) panes.push_back(ToJson(p));
    j["panes"] = std::move(panes);
  }
  if (v.NextPane > 0) j["nextPane"] = v.NextPane;
  return j;
}

ordered_json ToJson(const ChatMsg& v) {
  ordered_json j = ordered_json::object();
  j["type"] = v.Type;
  if (!v.Username.empty()) j["username"] = v.Username;
  if (!v.Text.empty()) j["text"] = v.Text;
  if (!v.StreamID.empty()) j["streamId"] = v.StreamID;
  if (v.Timestamp != 0) j["timestamp"] = v.Timestamp;
  if (v.Count != 0) j["count"] = v.Count;
  return j;
}

ordered_json ToJson(const PendingImage& v) {
  ordered_json j = ordered_json::object();
  j["imageId"] = v.ImageID;
  j["imageData"] = v.ImageData;
  j["caption"] = v.Caption;
  j["timestamp"] = v.Timestamp;
  return j;
}

ordered_json ToJson(const AuthUserInfo& v) {
  ordered_json j = ordered_json::object();
  j["sub"] = v.Sub;
  j["preferred_username"] = v.PreferredUsername;
  if (!v.Email.empty()) j["email"] = v.Email;
  if (!v.Picture.empty()) j["picture"] = v.Picture;
  return j;
}

ordered_json ToJson(const AuthData& v) {
  ordered_json j = ordered_json::object();
  j["access_token"] = v.AccessToken;
  j["refresh_token"] = v.RefreshToken;
  j["expires_at"] = v.ExpiresAt;
  j["keycloak_url"] = v.KeycloakURL;
  j["realm"] = v.Realm;
  j["client_id"] = v.ClientID;
  j["user"] = ToJson(v.User);
  return j;
}

ordered_json ToJson(const AuthConfigResponse& v) {
  ordered_json j = ordered_json::object();
  j["keycloakUrl"] = v.KeycloakURL;
  j["realm"] = v.Realm;
  j["clientId"] = v.ClientID;
  j["authRequired"] = v.AuthRequired;
  return j;
}

ordered_json ToJson(const JsonrpcRequest& v) {
  ordered_json j = ordered_json::object();
  j["jsonrpc"] = v.Jsonrpc;
  if (v.ID) j["id"] = *v.ID;
  j["method"] = v.Method;
  if (v.Params) j["params"] = *v.Params;
  return j;
}

ordered_json ToJson(const RPCError& v) {
  ordered_json j = ordered_json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  return j;
}

ordered_json ToJson(const JsonrpcResponse& v) {
  ordered_json j = ordered_json::object();
  j["jsonrpc"] = v.Jsonrpc;
  j["id"] = v.ID;
  if (v.Result && !v.Result->is_null()) j["result"] = *v.Result;
  if (v.Error) j["error"] = ToJson(*v.Error);
  return j;
}

#define ORVANE_TYPES_DECODER(T)                                                  \
  errors::Status FromJson(const ordered_json& j, T& out) { return decode(j, out); } \
  errors::Status FromJson(const json& j, T& out) { return decode(j, out); }
ORVANE_TYPES_DECODER(PaneStatus)
ORVANE_TYPES_DECODER(SessionFilePaneEntry)
ORVANE_TYPES_DECODER(SessionFile)
ORVANE_TYPES_DECODER(ChatMsg)
ORVANE_TYPES_DECODER(PendingImage)
ORVANE_TYPES_DECODER(AuthUserInfo)
ORVANE_TYPES_DECODER(AuthData)
ORVANE_TYPES_DECODER(AuthConfigResponse)
ORVANE_TYPES_DECODER(JsonrpcRequest)
ORVANE_TYPES_DECODER(RPCError)
ORVANE_TYPES_DECODER(JsonrpcResponse)
ORVANE_TYPES_DECODER(std::optional<std::vector<PaneStatus>>)
#undef ORVANE_TYPES_DECODER

}  // namespace orvane::types
