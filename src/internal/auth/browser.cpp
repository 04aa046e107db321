#include "internal/auth/auth.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::auth {
namespace {

// The shell that starts the opener only forks it and exits.
constexpr std::chrono::milliseconds kStartLimit{5000};

const char* opener() {
#ifdef __APPLE__
  return util::FileExists("/usr/bin/xdg-open") ? "xdg-open" : "open";
#else
  // Elsewhere "open" may be another program entirely (openvt on Debian).
  return "xdg-open";
#endif
}

}  // namespace

errors::Status OpenBrowser(const std::string& url) {
  // The URL is a single argument, never a shell word; an opener must not take
  // it for an option.
  if (url.starts_with("-")) return errors::Fail("refusing to open " + url);
  // The opener may live as long as the browser it started, and nobody here
  // waits for that: it is started as a grandchild, by a shell that puts it in
  // the background and exits at once, so init (not a thread of ours) reaps it.
  // The shell runs a fixed script; the opener and the URL reach it as its
  // arguments ("$@"), never as words it parses. The opener's output goes
  // nowhere, so that the shell's, which Run reads, ends with the shell.
  auto program = proc::LookPath(opener());
  if (!program) return tl::unexpected(program.error());
  proc::Options o;
  o.argv = {"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", *program, url};
  o.timeout = kStartLimit;
  auto out = proc::Run(o);
  if (!out) return tl::unexpected(out.error());
  if (!out->Ok()) return errors::Fail("could not start " + *program);
  return {};
}

}  // namespace orvane::auth
