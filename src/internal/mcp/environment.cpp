// debug_env: the agent may look at the server's environment, but what it
// reads can end up in the broadcast, so credentials are masked.
#include <cctype>
#include <string>

#include "internal/mcp/internal.h"

namespace orvane::mcp {
namespace {

// Parts of a name that mark a credential wherever they stand in it
// (GITHUB_TOKEN, PGPASSWORD, MYAPIKEY), matched in upper case.
constexpr std::string_view kCredentialParts[] = {"TOKEN",      "SECRET",  "PASSWORD", "PASSWD",
                                                 "PASSPHRASE", "CREDENTIAL", "APIKEY", "COOKIE"};
// Short words that mark one only as a whole "_"-separated word, so that
// AWS_ACCESS_KEY_ID and ORVANE_KEYBOARD_PIN are masked but GIT_AUTHOR_NAME is not.
constexpr std::string_view kCredentialWords[] = {"KEY", "AUTH", "PIN", "PASS", "PRIVATE", "PAT"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Masks the password of every scheme://user:password@host in value.
std::string maskURLPasswords(std::string value) {
  size_t from = 0;
  for (;;) {
    size_t scheme = value.find("://", from);
    if (scheme == std::string::npos) return value;
    size_t start = scheme + 3;
    size_t end = value.find_first_of("/?# \t", start);
    if (end == std::string::npos) end = value.size();
    size_t at = value.rfind('@', end);
    size_t colon = value.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at) {
      value.replace(colon + 1, at - colon - 1, kCredentialMask);
      end = colon + 1 + std::string_view(kCredentialMask).size() + 1;
    }
    from = end;
  }
}

}  // namespace

bool HoldsCredential(std::string_view name) {
  std::string n = upper(name);
  for (std::string_view p : kCredentialParts)
    if (n.find(p) != std::string::npos) return true;
  size_t start = 0;
  while (start <= n.size()) {
    size_t end = n.find('_', start);
    if (end == std::string::npos) end = n.size();
    std::string_view word = std::string_view(n).substr(start, end - start);
    for (std::string_view w : kCredentialWords)
      if (word == w) return true;
    start = end + 1;
  }
  return false;
}

std::string DebugEnvText(const std::vector<std::string>& environ) {
  std::string out;
  for (const std::string& entry : environ) {
    if (!out.empty()) out += "\n";
    size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (eq == std::string::npos) {
      out += entry;
    } else if (HoldsCredential(name)) {
      out += std::string(name) + "=" + kCredentialMask;
    } else {
      out += std::string(name) + "=" + maskURLPasswords(entry.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace orvane::mcp
