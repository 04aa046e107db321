// debug_env: the agent may look at the server's environment, but what it
// reads can end up in the broadcast, so credentials are masked: by the
// variable's name, the values of header lists (OTEL_EXPORTER_OTLP_HEADERS
// carries "Authorization=Bearer ..."), and by the value's shape with the
// redaction layer's patterns (tokens, JWTs, "Bearer ...", URL passwords and
// credential query parameters).
#include <cctype>
#include <string>

#include "internal/mcp/internal.h"
#include "internal/redact/redact.h"

namespace orvane::mcp {
namespace {

// Parts of a name that mark a credential wherever they stand in it
// (GITHUB_TOKEN, PGPASSWORD, MYAPIKEY), matched in upper case.
constexpr std::string_view kCredentialParts[] = {"TOKEN",      "SECRET",     "PASSWORD", "PASSWD",
                                                 "PASSPHRASE", "CREDENTIAL", "APIKEY",   "COOKIE",
                                                 "JWT",        "BEARER"};
// Short words that mark one only as a whole "_"-separated word, so that
// AWS_ACCESS_KEY_ID and ORVANE_KEYBOARD_PIN are masked but GIT_AUTHOR_NAME is not.
constexpr std::string_view kCredentialWords[] = {"KEY", "AUTH", "PIN", "PASS", "PRIVATE", "PAT"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool secretKey(std::string_view key) { return HoldsCredential(key) || redact::IsSecretName(key); }

// Every secret the redaction layer finds in value (credential formats, URL
// passwords and credential query parameters, the owner's secret values),
// each replaced by the mask.
std::string maskShapes(const std::string& value) {
  std::string out;
  size_t pos = 0;
  for (const redact::Span& s : redact::Active()->Find(value)) {
    out.append(value, pos, s.begin - pos);
    out += kCredentialMask;
    pos = s.end;
  }
  out.append(value, pos);
  return out;
}

// "key=value,key=value" header lists: every value is masked, the keys stay.
std::string maskHeaderValues(std::string_view list) {
  std::string out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(at, comma - at);
    size_t eq = item.find('=');
    if (!out.empty() || at > 0) out += ',';
    out += eq == std::string_view::npos ? std::string(item)
                                        : std::string(item.substr(0, eq + 1)) + kCredentialMask;
    at = comma + 1;
  }
  return out;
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
    } else if (secretKey(name)) {
      out += std::string(name) + "=" + kCredentialMask;
    } else if (upper(name).find("HEADERS") != std::string::npos) {
      out += std::string(name) + "=" + maskHeaderValues(std::string_view(entry).substr(eq + 1));
    } else {
      out += std::string(name) + "=" + maskShapes(entry.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace orvane::mcp
