// Keyboard messages as the relay takes them from the broadcast server: any
// text must be refused or turned into one tmux command that types into an
// agent window of our session, and only with the right PIN hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/broadcast/internal.h"
#include "internal/tmux/tmux.h"
#include "jsonutil/jsonutil.h"

namespace bc = orvane::broadcast;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string pinHash = bc::SHA256Hex("123456");
  static const std::string session = "orvane-fuzz";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cmd = bc::keyboardCommand(in, pinHash, session, "main");
  if (!cmd || cmd->empty()) return 0;
  // Typed: the message must have carried the PIN's hash.
  auto j = orvane::jsonutil::Parse(in);
  if (!j || orvane::jsonutil::String(*j, "pinHash") != pinHash) std::abort();
  const std::string type = orvane::jsonutil::String(*j, "type");
  if (type != "input" && type != "special-key") std::abort();
  if ((*cmd)[0] != "send-keys") std::abort();
  // The target is a window of our session that agents run in.
  std::string named = orvane::jsonutil::String(*j, "paneId");
  if (!orvane::tmux::IsAgentWindow(named.empty() ? "main" : named)) std::abort();
  bool targetOurs = false;
  for (size_t i = 0; i + 1 < cmd->size(); ++i)
    if ((*cmd)[i] == "-t" && (*cmd)[i + 1].rfind("=" + session + ":", 0) == 0) targetOurs = true;
  if (!targetOurs) std::abort();
  // tmux reads an argument ending in an unescaped ";" as the end of a
  // command: typed text must never end one and start another.
  for (const std::string& arg : *cmd) {
    const size_t n = arg.size();
    if (n > 0 && arg[n - 1] == ';' && (n < 2 || arg[n - 2] != '\\')) std::abort();
  }
  return 0;
}
