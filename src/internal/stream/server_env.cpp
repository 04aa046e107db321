// The environment settings a broadcast server sends with its start answer.
// They are set in the orchestrator's own environment and the stream's tmux
// session, so every process started later inherits them: a name that decides
// which programs run or how they load would hand the server those processes.
#include <algorithm>
#include <array>

#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"

namespace orvane::stream {
namespace {

constexpr std::array<std::string_view, 15> kRefusedNames = {
    "PATH",         "HOME",        "SHELL",           "IFS",
    "ENV",          "BASH_ENV",    "NODE_OPTIONS",    "CLAUDE_CONFIG_DIR",
    "ORVANE_HOME",  "ORVANE_BIN",  "ORVANE_STREAM_ID", "ORVANE_EXTRA_PLUGINS",
    // A file whose text becomes the agent's first prompt, which viewers see.
    "ORVANE_INITIAL_PROMPT_FILE",
    "TMPDIR",       "CDPATH",
};
// Dynamic loader settings (Linux, macOS) and tmux's own (which server and
// session a tmux command reaches).
constexpr std::array<std::string_view, 3> kRefusedPrefixes = {"LD_", "DYLD_", "TMUX"};

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

bool isLocalHostName(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

bool ServerEnvNameAllowed(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name)
    if (!isAlpha(c) && !isDigit(c)) return false;
  if (std::find(kRefusedNames.begin(), kRefusedNames.end(), name) != kRefusedNames.end()) return false;
  for (auto prefix : kRefusedPrefixes)
    if (name.starts_with(prefix)) return false;
  return true;
}

std::string rewriteLocalURL(std::string_view value, std::string_view serverHost) {
  const std::string original(value);
  if (value.find("://localhost") == std::string_view::npos && value.find("://127.0.0.1") == std::string_view::npos)
    return original;
  // Only a whole URL qualifies: no blanks or control characters anywhere.
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7f) return original;
  size_t sep = value.find("://");
  if (sep == 0 || !isAlpha(value[0]) || value[0] == '_') return original;
  for (size_t i = 0; i < sep; ++i)
    if (!isSchemeChar(value[i])) return original;
  size_t authEnd = value.find_first_of("/?#", sep + 3);
  if (authEnd == std::string_view::npos) authEnd = value.size();
  std::string_view authority = value.substr(sep + 3, authEnd - sep - 3);
  std::string_view userinfo;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    for (char c : authority.substr(colon + 1))
      if (!isDigit(c)) return original;
  }
  // Only the local development host is replaced; a URL elsewhere that merely
  // mentions localhost in its path or query stays as it is.
  if (!isLocalHostName(host)) return original;
  return std::string(value.substr(0, sep + 3)) + std::string(userinfo) + std::string(serverHost) +
         std::string(value.substr(authEnd));
}

}  // namespace orvane::stream
