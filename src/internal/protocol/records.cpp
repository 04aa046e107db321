#include "internal/protocol/records.h"

#include "internal/protocol/protocol.h"
#include "jsonutil/jsonutil.h"

namespace orvane::protocol {
namespace {

using jsonutil::Field;
using jsonutil::OmitEmpty;
using jsonutil::Ranged;
using jsonutil::Record;

// The timestamp of a record the relay makes: Unix milliseconds up to 2100.
constexpr int64_t kMaxUnixMillis = jsonutil::kMaxUnixSeconds * 1000;

// In the keys' alphabetical order, the order servers have always been sent.
constexpr auto kSessionEvent = Record("session event",
    OmitEmpty("conclusion", &SessionEvent::Conclusion),
    Field("event", &SessionEvent::Event),
    OmitEmpty("gitBranch", &SessionEvent::GitBranch),
    OmitEmpty("gitCommit", &SessionEvent::GitCommit),
    OmitEmpty("jobId", &SessionEvent::JobID),
    OmitEmpty("message", &SessionEvent::Message),
    Field("streamId", &SessionEvent::StreamID),
    OmitEmpty("user", &SessionEvent::User));

constexpr auto kSessionAnswer = Record("session answer",
    Field("ok", &SessionAnswer::Ok),
    Field("streamId", &SessionAnswer::StreamID),
    Field("pin", &SessionAnswer::Pin),
    OmitEmpty("env", &SessionAnswer::Env));

constexpr auto kSnapshot = Record("snapshot",
    Field("snapshot", &Snapshot::Screen),
    Field("streamId", &Snapshot::StreamID));

constexpr auto kURLDetected = Record("url report",
    Field("context", &URLDetected::Context),
    Field("streamId", &URLDetected::StreamID),
    Field("subtype", &URLDetected::Subtype),
    Ranged("timestamp", &URLDetected::Timestamp, 0, kMaxUnixMillis),
    Field("type", &URLDetected::Type),
    Field("url", &URLDetected::URL));

constexpr auto kSyncLines = Record("sync lines",
    Field("streamId", &SyncLines::StreamID),
    Field("lines", &SyncLines::Lines));

bool sixDigits(const std::string& pin) {
  if (pin.size() != 6) return false;
  for (char c : pin)
    if (c < '0' || c > '9') return false;
  return true;
}

// The answer's JSON object, or why there is none.
errors::Result<ordered_json> answerObject(const httpc::Response& answer) {
  if (!Succeeded(answer.status)) return errors::Fail("server answered " + std::to_string(answer.status));
  if (answer.body.size() > kMaxAnswerBytes) return errors::Fail("answer too large");
  auto j = jsonutil::ParseOrdered(answer.body);
  if (!j || !j->is_object()) return errors::Fail("answer is not a JSON object");
  return std::move(*j);
}

}  // namespace

ORVANE_JSON_RECORD_DEFINE(SessionEvent, kSessionEvent)
ORVANE_JSON_RECORD_DEFINE(SessionAnswer, kSessionAnswer)
ORVANE_JSON_RECORD_DEFINE(Snapshot, kSnapshot)
ORVANE_JSON_RECORD_DEFINE(URLDetected, kURLDetected)
ORVANE_JSON_RECORD_DEFINE(SyncLines, kSyncLines)

errors::Result<StartAnswer> ReadStartAnswer(const httpc::Response& answer) {
  auto j = answerObject(answer);
  if (!j) return tl::unexpected(j.error());
  // The start's answer need not say ok or name the stream: pin and env are read.
  SessionAnswer a;
  StartAnswer out;
  auto problem = [&out](std::string what) {
    if (out.Problem.empty()) out.Problem = std::move(what);
  };
  if (auto st = FromJson(*j, a); !st) problem(st.error().message);
  if (a.Pin.size() > kMaxPinBytes) problem("pin too long");
  else out.Pin = a.Pin;
  if (a.Env.is_object() && a.Env.size() > kMaxEnvEntries) problem("env has too many entries");
  else if (!a.Env.is_null() && !a.Env.is_object()) problem("env is not an object");
  else if (a.Env.is_object())
    for (const auto& [name, value] : a.Env.items()) {
      if (!value.is_string()) {
        problem("env value of " + name.substr(0, 32) + " is not text");
        continue;
      }
      const std::string& text = value.get_ref<const std::string&>();
      if (name.size() > kMaxEnvNameBytes || text.size() > kMaxEnvValueBytes) {
        problem("env entry too long");
        continue;
      }
      out.Env.emplace_back(name, text);
    }
  // A PIN from a broken answer may not be the one the server keeps.
  if (!out.Problem.empty()) out.Pin.clear();
  return out;
}

errors::Result<std::string> ReadPinAnswer(const httpc::Response& answer, const std::string& streamID) {
  auto j = answerObject(answer);
  if (!j) return tl::unexpected(j.error());
  // A field of the wrong type keeps its zero value, which the checks below
  // refuse, each with its own reason.
  SessionAnswer a;
  const errors::Status decoded = FromJson(*j, a);
  if (!a.Ok) return errors::Fail("answer is not ok");
  if (a.StreamID != streamID) return errors::Fail("answer is not for this stream");
  if (!sixDigits(a.Pin)) return errors::Fail("code is not six digits");
  const auto code = a.Env.is_object() ? a.Env.find(kPinVariable) : a.Env.end();
  if (!a.Env.is_object() || code == a.Env.end() || !code->is_string() || code->get<std::string>() != a.Pin)
    return errors::Fail("env does not carry the code");
  // The start applies a server's env with care for what each name can do;
  // this event has no business setting anything but the code.
  if (a.Env.size() != 1) return errors::Fail("env sets more than the code");
  if (!decoded) return tl::unexpected(decoded.error());
  return a.Pin;
}

}  // namespace orvane::protocol
