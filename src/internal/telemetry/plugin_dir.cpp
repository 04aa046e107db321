#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "internal/telemetry/telemetry.h"

namespace orvane::telemetry {

namespace {

#ifdef __APPLE__
std::string currentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}
// A relative executable path is relative to where the process started, not to
// wherever it has moved since.
const std::string kStartDir = currentDir();
#endif

std::string executablePath() {
#if defined(__linux__)
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
#elif defined(__APPLE__)
  uint32_t size = PATH_MAX;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {  // too small: size now holds what it needs
    buf.assign(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  }
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  if (buf.empty()) return "";
  if (buf.front() != '/') {
    if (kStartDir.empty()) return "";
    std::string rel = buf.starts_with("./") ? buf.substr(2) : buf;
    buf = kStartDir + "/" + rel;
  }
  return buf;
#else
  return "";
#endif
}

}  // namespace

std::vector<std::string> PluginDirCandidates() {
  std::string exe = executablePath();
  if (exe.empty()) return {};
  char resolved[PATH_MAX];
  if (!realpath(exe.c_str(), resolved)) return {};
  std::string path(resolved);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = slash == 0 ? std::string() : path.substr(0, slash);
  // The build tree keeps the plug-in beside the executable; an installed
  // orvane finds it under <prefix>/share/orvane.
  std::string prefix = dir.substr(0, dir.rfind('/'));
  return {dir + "/claude-plugin", prefix + "/share/orvane/claude-plugin"};
}

std::string PluginDir() {
  for (const std::string& dir : PluginDirCandidates()) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return "";
}

}  // namespace orvane::telemetry
