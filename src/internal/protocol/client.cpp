// The owner's side's one client of the broadcast server: every call's URL,
// credentials, time limit and redaction come from the table below, so a
// caller names only the call and its body.
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/redact/redact.h"

namespace orvane::protocol {
namespace {

using namespace std::chrono_literals;

enum class Redaction {
  kNone,
  kJSON,   // every string value of the body
  kLines,  // each transcript line of a SyncLines body, as JSON when it is
  kEventTexts,  // what the owner or the agent wrote in a SessionEvent
};

struct CallSpec {
  const char* method;
  const char* path;
  std::chrono::milliseconds limit;
  Redaction redaction;
};

// A server that takes the connection and never answers holds no caller longer
// than this, unless the caller has a budget of its own (a hook's is shorter,
// an image's upload longer).
constexpr auto kSessionEventLimitMs = 10000ms;
constexpr auto kMetadataLimitMs = 10000ms;
constexpr auto kURLReportLimitMs = 10000ms;
constexpr auto kSyncLimitMs = 120000ms;  // 200 lines, which may carry images
constexpr auto kSnapshotLimitMs = 10000ms;
constexpr auto kAuthConfigLimitMs = 30000ms;

CallSpec spec(Call call) {
  switch (call) {
    case Call::kSessionEvent: return {"POST", kSessionEventPath, kSessionEventLimitMs, Redaction::kEventTexts};
    case Call::kMetadata: return {"POST", kMetadataPath, kMetadataLimitMs, Redaction::kJSON};
    case Call::kURLReport: return {"POST", kMetadataPath, kURLReportLimitMs, Redaction::kNone};
    case Call::kSync: return {"POST", kSyncPath, kSyncLimitMs, Redaction::kLines};
    case Call::kSnapshot: return {"POST", kSnapshotPath, kSnapshotLimitMs, Redaction::kNone};
    case Call::kAuthConfig: return {"GET", kAuthConfigPath, kAuthConfigLimitMs, Redaction::kNone};
  }
  return {"GET", "/", 0ms, Redaction::kNone};
}

std::string redacted(Redaction r, std::string body) {
  switch (r) {
    case Redaction::kNone: return body;
    case Redaction::kJSON: return redact::JSON(body);
    case Redaction::kLines: {
      auto lines = jsonutil::Decode<SyncLines>(body);
      // Not the shape this call sends: redacted whole rather than let through.
      if (!lines || !lines->Lines) return redact::JSON(body);
      for (std::string& line : *lines->Lines) line = redact::JSON(line);
      return jsonutil::Encode(*lines);
    }
    case Redaction::kEventTexts: {
      auto event = jsonutil::Decode<SessionEvent>(body);
      if (!event) return redact::JSON(body);
      // The login in a start is the owner's own token and claims, for the server.
      for (std::string* text : {&event->Message, &event->Conclusion, &event->GitCommit, &event->GitBranch})
        *text = redact::Text(*text);
      return jsonutil::Encode(*event);
    }
  }
  return body;
}

}  // namespace

std::chrono::milliseconds TimeLimit(Call call) { return spec(call).limit; }

bool Succeeded(long status) { return status >= 200 && status <= 299; }

void Authorize(httpc::Request& req, std::string_view token) {
  if (token.empty()) return;
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

httpc::Request BuildRequest(const Endpoint& to, Call call, std::string body,
                            std::optional<std::chrono::milliseconds> limit) {
  const CallSpec s = spec(call);
  httpc::Request req;
  req.method = s.method;
  req.url = ServerURL(to.host, s.path);
  if (req.method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = redacted(s.redaction, std::move(body));
  }
  Authorize(req, to.token);
  req.timeout = limit.value_or(s.limit);
  return req;
}

errors::Result<httpc::Response> Send(const Endpoint& to, Call call, std::string body,
                                     std::optional<std::chrono::milliseconds> limit) {
  return httpc::Do(BuildRequest(to, call, std::move(body), limit));
}

}  // namespace orvane::protocol
