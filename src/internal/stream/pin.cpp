// A new join code for a live stream. Viewers type into the agent's panes only
// with the stream's join code (the PIN); when the server reports many wrong
// codes tried, the owner can have it issue another. The server's answer is
// checked whole before anything is changed, and its env may set the keyboard
// PIN and nothing else: the one name this event is about.
#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::stream {
namespace {

constexpr char kPinVariable[] = "ORVANE_KEYBOARD_PIN";
constexpr size_t kPinDigits = 6;

bool sixDigits(const std::string& pin) {
  if (pin.size() != kPinDigits) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text at key, or nullopt when it is missing or not text.
template <class J>
std::optional<std::string> text(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

}  // namespace

errors::Result<std::string> pinFromAnswer(const httpc::Response& answer, const std::string& streamID) {
  if (answer.status != 200) return errors::Fail("server answered " + std::to_string(answer.status));
  auto j = jsonutil::Parse(answer.body);
  if (!j || !j->is_object()) return errors::Fail("answer is not a JSON object");
  if (auto ok = j->find("ok"); ok == j->end() || !ok->is_boolean() || !ok->get<bool>())
    return errors::Fail("answer is not ok");
  if (text(*j, "streamId") != streamID) return errors::Fail("answer is not for this stream");
  const std::optional<std::string> pin = text(*j, "pin");
  if (!pin || !sixDigits(*pin)) return errors::Fail("code is not six digits");
  auto env = j->find("env");
  if (env == j->end() || !env->is_object() || text(*env, kPinVariable) != pin)
    return errors::Fail("env does not carry the code");
  // The start applies a server's env with care for what each name can do;
  // this event has no business setting anything but the code.
  if (env->size() != 1) return errors::Fail("env sets more than the code");
  return *pin;
}

errors::Result<std::string> RequestNewPin(const std::string& host, const std::string& streamID,
                                          std::chrono::milliseconds timeout) {
  jsonutil::ordered_json body = {{"event", "pin"}, {"streamId", streamID}};
  std::string bearer;
  if (auto token = auth::GetValidToken(); token) bearer = token->access_token;
  auto answer = postSessionEvent(host, jsonutil::Compact(body), timeout, bearer);
  if (!answer) return errors::Fail("no new join code", answer.error());
  auto pin = pinFromAnswer(*answer, streamID);
  if (!pin) return errors::Fail("no new join code", pin.error());
  // Published before the code is shown: from the moment the owner can pass
  // it on, the relays take it and refuse the old one.
  tmux::SetEnvironment(tmux::StreamSession(streamID), kPinVariable, *pin);
  config::Publish(config::WithVariables(*config::Current(), {{kPinVariable, *pin}}));
  util::Debugf("[stream] got a new PIN\n");
  return pin;
}

}  // namespace orvane::stream
