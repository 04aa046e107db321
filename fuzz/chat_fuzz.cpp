// Chat messages from both ends: as the broadcaster's chat connection decodes
// what the server sends, and as `orvane serve` reads a chat member's frames
// (one per line of the input: a watch or a join, then lines). What the server
// passes on to the room says what the member sent, within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "internal/serve/chat.h"
#include "internal/serve/limits.h"
#include "internal/types/records.h"
#include "jsonutil/jsonutil.h"

namespace serve = orvane::serve;
namespace types = orvane::types;
using orvane::jsonutil::json;

namespace {

void clientSide(std::string_view frame) {
  auto j = orvane::jsonutil::Parse(frame);
  if (!j) return;
  types::ChatMsg msg;
  if (!types::FromJson(*j, msg)) return;
  auto again = types::Decode<types::ChatMsg>(types::Encode(msg));
  if (!again || types::Encode(*again) != types::Encode(msg)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context ioc;
  auto hub = serve::NewLocalHub();
  serve::Registry registry(ioc, *hub, nullptr);
  serve::Chat chat(*hub, nullptr, registry);
  std::string stream, username;
  serve::ChatRole role = serve::ChatRole::kOutside;
  std::string lastText;
  int published = 0;
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view frame = in.substr(at, nl - at);
    at = nl + 1;
    clientSide(frame);
    serve::ChatRequest req = serve::ReadChatFrame(frame, role);
    switch (req.kind) {
      case serve::ChatRequest::kNone:
      case serve::ChatRequest::kBadJoin:
        break;
      case serve::ChatRequest::kWatch:
      case serve::ChatRequest::kJoin:
        if (role == serve::ChatRole::kMember || req.username.size() > serve::kMaxUsernameBytes) std::abort();
        if (req.kind == serve::ChatRequest::kWatch && role != serve::ChatRole::kOutside) std::abort();
        // A reader's join names its own room, as the server requires.
        if (role == serve::ChatRole::kReader && req.stream != stream) break;
        username = req.username;
        if (role == serve::ChatRole::kOutside) {
          stream = req.stream;
          hub->Subscribe(serve::ChatTopic(stream), [&](const serve::Message& m) {
            auto j = orvane::jsonutil::Parse(*m.data);
            if (!j || orvane::jsonutil::String(*j, "type") != "chat") return;
            ++published;
            // The room sees the member's name (or the stand-in) and text as sent.
            const std::string name = orvane::jsonutil::String(*j, "username");
            if (name != (username.empty() ? "viewer" : username)) std::abort();
            if (orvane::jsonutil::String(*j, "text") != lastText) std::abort();
          });
          for (const auto& m : chat.Welcome(stream))
            if (!orvane::jsonutil::Parse(*m.data)) std::abort();
        }
        role = req.kind == serve::ChatRequest::kJoin ? serve::ChatRole::kMember : serve::ChatRole::kReader;
        break;
      case serve::ChatRequest::kLine: {
        if (stream.empty()) std::abort();
        // A reader's lines are refused before they reach the room.
        if (role != serve::ChatRole::kMember) break;
        lastText = req.text;
        const int before = published;
        auto st = chat.Line(stream, username, req.text);
        const bool fits = !req.text.empty() && req.text.size() <= serve::kMaxChatTextBytes;
        if (bool(st) != fits || published != before + (fits ? 1 : 0)) std::abort();
        break;
      }
    }
  }
  return 0;
}
