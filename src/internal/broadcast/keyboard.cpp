#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "config/config.h"
#include "internal/broadcast/internal.h"
#include "internal/protocol/limits.h"
#include "jsonutil/jsonutil.h"
#include "internal/tmux/tmux.h"

namespace orvane::broadcast {

namespace {

// Named keys a viewer may press. Deliberately without the tmux prefix (C-b)
// and anything else that could drive tmux itself.
constexpr std::array<std::string_view, 15> kAllowedKeys = {
    "Enter", "Escape", "Tab", "Up", "Down", "Left", "Right", "BSpace",
    "C-c",   "C-d",    "C-z", "C-a", "C-e",  "C-l",   "Space"};

bool pinMatches(const std::string& expected, const std::string& got) {
  if (expected.empty() || got.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace

void typeKeys(const std::vector<KeyCommand>& batch) {
  if (auto st = tmux::RunSequence(batch); !st)
    util::Debugf("[keyboard] send-keys error: %s\n", st.error().message.c_str());
}

std::string expectedPinHash() {
  const std::string pin = config::Current()->keyboardPin;
  if (pin.empty()) return "";
  return util::SHA256Hex(pin);
}

std::optional<KeyCommand> keyboardCommand(std::string_view payload, const std::string& expectedPinHash,
                                          const std::string& tmuxSession, const std::string& paneId) {
  auto parsed = jsonutil::Parse(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  // A field of the wrong type means this is not a keyboard message.
  for (const char* key : {"type", "data", "key", "paneId", "pinHash"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_string() && !it->is_null()) return std::nullopt;
  }
  const std::string type = jsonutil::String(j, "type");
  if (type != "input" && type != "special-key") return std::nullopt;

  if (!pinMatches(expectedPinHash, jsonutil::String(j, "pinHash"))) {
    util::Debugf("[keyboard] rejected: invalid PIN hash\n");
    return KeyCommand{};
  }
  std::string window = jsonutil::String(j, "paneId");
  if (window.empty()) window = paneId;
  // Only agent windows may be typed into, never info/help or anything tmux
  // would read as more than a name.
  if (!tmux::IsAgentWindow(window)) {
    util::Debugf("[keyboard] rejected: not an agent window\n");
    return KeyCommand{};
  }

  if (type == "input") {
    const std::string data = jsonutil::String(j, "data");
    // Longer text is dropped whole: the page never sends it.
    if (data.empty() || data.size() > protocol::kMaxKeyboardTextBytes) return KeyCommand{};
    return tmux::SendTextCommand(tmuxSession, window, data);
  }
  const std::string key = jsonutil::String(j, "key");
  if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) return KeyCommand{};
  return tmux::SendKeyCommand(tmuxSession, window, key);
}

bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId) {
  auto command = keyboardCommand(payload, expectedPinHash, tmuxSession, paneId);
  if (!command) return false;
  typeKeys({*command});
  return true;
}

}  // namespace orvane::broadcast
