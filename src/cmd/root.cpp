#include "cmd/execute.h"

namespace orvane::cmd {

// Stand-in until util's ExtractStreamID exists: trim, and take the last path
// piece of a pasted link.
std::string ExtractStreamIDForOptions(const std::string& in) {
  size_t b = in.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  std::string s = in.substr(b, in.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0) return s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.substr(s.rfind('/') + 1);
}

int RunOrchestrator(const Args&) { return NotAvailable("orvane"); }

}  // namespace orvane::cmd
