/*
 * Quotes a value for a shell command line and locates the running program and its neighbours. The
 * path from ExecutablePath is absolute, which is what Beside and ProgramBeside expect as exe.
 */
#include "internal/util/shell.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace orvane::util {

std::string ShellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    // Closes the quoted run, adds the quote inside double quotes and reopens, because single
    // quotes allow no escape within them.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

errors::Result<std::string> ExecutablePath() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call fails but stores the needed length in size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return errors::Fail("cannot find executable path");
  path = buf.data();
#else
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return errors::Fail("readlink /proc/self/exe: " + errors::Errno(errno));
  // readlink writes no terminating NUL, so the length comes from n.
  path.assign(buf.data(), static_cast<size_t>(n));
#endif
  if (path.empty()) return errors::Fail("cannot find executable path");
  if (path[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1, '\0');
    if (!getcwd(cwd.data(), cwd.size())) return errors::Fail("getcwd: " + errors::Errno(errno));
    path = std::string(cwd.data()) + "/" + path;
  }
  return path;
}

std::string Beside(const std::string& exe, std::string_view name) {
  // Adding 1 keeps the slash: "/opt/bin/a" with "b" gives "/opt/bin/b".
  return exe.substr(0, exe.rfind('/') + 1) + std::string(name);
}

std::string ProgramBeside(const std::string& exe, std::string_view name) {
  std::string path = Beside(exe, name);
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

}  // namespace orvane::util
