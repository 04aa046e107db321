// Settings derived from the configuration record: the broadcast server to
// use (the built default when none is configured), the reconnection pause
// tests shorten, and the project the stream is shown under.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "internal/util/util.h"

#ifndef ORVANE_DEFAULT_SERVER_HOST
#error "ORVANE_DEFAULT_SERVER_HOST must be defined by the build"
#endif

namespace orvane::util {

std::string DefaultServerHost() { return ORVANE_DEFAULT_SERVER_HOST; }

std::string GetServerHost() {
  if (std::string v = config::Current()->server; !v.empty()) return v;
  return DefaultServerHost();
}

std::chrono::milliseconds ReconnectMaxDelay(std::chrono::milliseconds fallback) {
  const std::string v = config::Current()->reconnectMaxMs;
  if (v.empty() || v.size() > 9) return fallback;
  int64_t ms = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > fallback.count()) return fallback;
  return std::chrono::milliseconds(ms);
}

std::string GetProjectName() {
  std::string project = config::Current()->project;
  if (!project.empty()) return project.substr(project.rfind('/') + 1);
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size())) return "unknown";
  std::string cwd = buf.data();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (cwd == "/") return "/";
  return cwd.substr(cwd.rfind('/') + 1);
}

std::string GetProjectOwner() {
  std::string project = config::Current()->project;
  size_t slash = project.find('/');
  if (slash == std::string::npos) return "default";
  return project.substr(0, slash);
}

}  // namespace orvane::util
