#include <algorithm>

#include "internal/redact/redact.h"
#include "internal/util/util.h"

namespace orvane::redact {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every sending command reads the file first: a FIFO or a device in its
// place must not hold them.
constexpr size_t kMaxPatternFileBytes = 1 << 20;

errors::Result<std::vector<std::string>> readPatternFile(const std::string& path) {
  auto text = util::ReadFileBounded(path, kMaxPatternFileBytes);
  if (!text) return tl::unexpected(text.error());
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and comments let the owner keep notes in the file.
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

errors::Result<Settings> SettingsFromEnvironment(const std::vector<std::string>& environ) {
  Settings s;
  for (const std::string& entry : environ) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (name == "ORVANE_REDACT") {
      const std::string v = lower(value);
      s.enabled = !(v == "0" || v == "false" || v == "off" || v == "no");
    } else if (name == "ORVANE_REDACT_EXTRA") {
      if (value.empty()) continue;
      auto patterns = readPatternFile(value);
      if (!patterns) return errors::Fail("ORVANE_REDACT_EXTRA", patterns.error());
      s.extraPatterns = std::move(*patterns);
    } else if (value.size() >= kMinSecretValueBytes && IsSecretName(name) &&
               std::find(s.secretValues.begin(), s.secretValues.end(), value) == s.secretValues.end()) {
      s.secretValues.push_back(value);
    }
  }
  return s;
}

}  // namespace orvane::redact
