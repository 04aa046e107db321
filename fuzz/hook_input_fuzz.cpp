// Claude Code's hook input (the event object on standard input) as the hook
// command reads it, and the members the handlers take from it: a tool
// response is cut to its limit on a character boundary, and every message
// built from the event encodes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/hooks/internal.h"
#include "internal/types/records.h"
#include "jsonutil/jsonutil.h"

namespace hooks = orvane::hooks;
using orvane::jsonutil::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ev = hooks::parseHookEvent(in);
  if (!ev) return 0;
  if (!ev->event.is_object()) std::abort();
  orvane::types::SessionFile session;
  session.StreamID = "fuzz";
  json payload = hooks::metadataPayload(session, "tool_use_end", 1);
  for (const char* key : {"prompt", "source", "tool_name", "tool_use_id", "agent_id", "agent_type",
                          "agent_transcript_path"}) {
    if (auto v = hooks::stringKey(ev->event, key)) payload[key] = *v;
  }
  auto it = ev->event.find("tool_response");
  if (it != ev->event.end()) {
    json cut = hooks::limitToolResponse(*it);
    if (it->is_string()) {
      const std::string& was = it->get_ref<const std::string&>();
      const std::string& now = cut.get_ref<const std::string&>();
      if (now.size() > hooks::kMaxToolResponseBytes || was.compare(0, now.size(), now) != 0) std::abort();
      // Cut only before the first byte of a character.
      if (now.size() < was.size() && (static_cast<unsigned char>(was[now.size()]) & 0xC0) == 0x80) std::abort();
      if (was.size() <= hooks::kMaxToolResponseBytes && now != was) std::abort();
    } else if (cut != *it) {
      std::abort();
    }
    payload["toolResponse"] = std::move(cut);
  }
  std::string text = orvane::jsonutil::Compact(payload);
  if (!orvane::jsonutil::Parse(text)) std::abort();
  return 0;
}
