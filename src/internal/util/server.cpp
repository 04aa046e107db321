/*
 * Chooses the server host, builds URLs from a host and derives the project's name and owner.
 * Environment values are read at each call, so a later change takes effect. IsLocalHost decides
 * the scheme for both URL builders.
 */
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/util/util.h"

#ifndef ORVANE_DEFAULT_SERVER_HOST
#error "ORVANE_DEFAULT_SERVER_HOST must be defined by the build"
#endif

namespace orvane::util {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string DefaultServerHost() { return ORVANE_DEFAULT_SERVER_HOST; }

std::string GetServerHost() {
  for (const char* name : {"DEDEZUDU_SERVER", "TOLVERN_SERVER"}) {
    if (std::string v = env(name); !v.empty()) return v;
  }
  return DefaultServerHost();
}

bool IsLocalHost(std::string_view host) {
  return host.starts_with("localhost") || host.starts_with("127.0.0.1");
}

std::string HTTPScheme(std::string_view host) { return IsLocalHost(host) ? "http" : "https"; }

// The parts are joined as given: the host keeps its port, and path must bring its own leading "/".
std::string ServerURL(std::string_view host, std::string_view path) {
  return HTTPScheme(host) + "://" + std::string(host) + std::string(path);
}

std::string BuildViewerURL(std::string_view host, std::string_view streamId) {
  if (IsLocalHost(host)) return "http://" + std::string(host) + "/lives/" + std::string(streamId);
  // Viewer links drop the port of a remote host, "h.example:8443" becoming "h.example"; local
  // links keep it.
  std::string_view name = host.substr(0, host.find(':'));
  return "https://" + std::string(name) + "/lives/" + std::string(streamId);
}

std::string GetProjectName() {
  std::string project = env("DEDEZUDU_PROJECT");
  // "owner/name" gives "name"; without a slash, npos + 1 wraps to 0 and the whole value is the
  // name.
  if (!project.empty()) return project.substr(project.rfind('/') + 1);
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size())) return "unknown";
  std::string cwd = buf.data();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  // The root has no last element, and the substr below would give an empty name.
  if (cwd == "/") return "/";
  return cwd.substr(cwd.rfind('/') + 1);
}

std::string GetProjectOwner() {
  std::string project = env("DEDEZUDU_PROJECT");
  size_t slash = project.find('/');
  if (slash == std::string::npos) return "default";
  return project.substr(0, slash);
}

}  // namespace orvane::util
