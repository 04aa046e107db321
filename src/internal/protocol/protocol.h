// The protocol between orvane on the owner's machine and a broadcast server
// (`orvane serve`): where each call goes, how long it may take, where the
// owner's token goes, what counts as success, and the limits both sides and
// the viewer page keep. The server's route table and every client name the
// paths from here, so the two sides cannot drift apart; the records each call
// carries are in records.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "httpc/httpc.h"
#include "internal/protocol/limits.h"

namespace orvane::protocol {

// --- paths ---

inline constexpr char kSessionEventPath[] = "/api/lives/session-event";  // start, pin, end
inline constexpr char kMetadataPath[] = "/api/lives/metadata";
inline constexpr char kSyncPath[] = "/api/lives/sync";
inline constexpr char kSnapshotPath[] = "/_relay/snapshot";
inline constexpr char kAuthConfigPath[] = "/api/lives/auth-config";
inline constexpr char kStreamsPath[] = "/api/lives";
inline constexpr char kBroadcastSocketPath[] = "/api/lives/broadcast/ws";
inline constexpr char kViewSocketPath[] = "/api/lives/view/ws";
inline constexpr char kChatSocketPath[] = "/api/lives/chat/ws";

// A relay's publishing socket for one pane, with its query; the ids are
// escaped, so an id can never add a parameter.
std::string BroadcastSocketTarget(std::string_view streamID, std::string_view paneID);

// --- the server's host and its links ---

// Whether host is "name[:port]" with a name of ASCII letters, digits, '.' and
// '-', or "[ipv6][:port]", and a port of 1..65535: a host from outside
// becomes part of URLs, files and the screen, so nothing else is taken.
errors::Status ValidServerHost(std::string_view host);
// A local development server: the host begins with "localhost" or "127.0.0.1".
bool IsLocalHost(std::string_view host);
// "http" for a local host, "https" otherwise.
std::string HTTPScheme(std::string_view host);
// <scheme>://<host><path>, e.g. ServerURL("localhost:3000", "/api/lives").
std::string ServerURL(std::string_view host, std::string_view path);
// The viewer link: http://<host>/lives/<id> for a local host (port kept),
// otherwise https://<host without port>/lives/<id>.
std::string BuildViewerURL(std::string_view host, std::string_view streamId);

// --- calls ---

// The calls the owner's side makes. Each has its method, path, time limit
// and redaction in one table (client.cpp).
enum class Call {
  kSessionEvent,  // start, pin and end of a stream
  kMetadata,      // a hook's record for the timeline: redacted whole
  kURLReport,     // a link the relay saw on the screen (a metadata record)
  kSync,          // transcript lines: each line redacted
  kSnapshot,      // a pane's screen, redacted by whoever captures it
  kAuthConfig,    // whether the server wants a login
};

// The longest a call of that kind may take when its caller sets no limit of its own.
std::chrono::milliseconds TimeLimit(Call call);

// Where a call goes and with whose credentials.
struct Endpoint {
  std::string host;   // host[:port] of the broadcast server
  std::string token;  // the owner's access token; empty: the call carries none
};

// The one rule for an answer: any 2xx is success (a start may answer 201).
bool Succeeded(long status);

// Puts the access token into req as "Authorization: Bearer": the one place
// credentials go, never the URL (which servers and proxies log). An empty
// token adds nothing.
void Authorize(httpc::Request& req, std::string_view token);

// The request a call makes: URL, method, JSON content type, credentials,
// the time limit (limit when given, else the kind's) and the body,
// redacted as the kind asks. Exposed for tests; Send does it.
httpc::Request BuildRequest(const Endpoint& to, Call call, std::string body,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Makes the call; an error only when no answer came (see Succeeded for the
// answer's status).
errors::Result<httpc::Response> Send(const Endpoint& to, Call call, std::string body = "",
                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace orvane::protocol
