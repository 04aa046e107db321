#include <algorithm>
#include <fstream>

#include "internal/redact/redact.h"

namespace orvane::redact {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

errors::Result<std::vector<std::string>> readPatternFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("open " + path + ": " + errors::Errno(errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and comments let the owner keep notes in the file.
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    out.push_back(line);
  }
  if (in.bad()) return errors::Fail("read " + path + ": " + errors::Errno(errno));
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
