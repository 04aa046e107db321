#include <thread>

#include "internal/auth/auth.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::auth {
namespace {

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
  proc::StartOptions o;
  o.argv = {opener(), url};
  auto pid = proc::Start(o);
  if (!pid) return tl::unexpected(pid.error());
  // The opener may live as long as the browser it started; reap it whenever
  // it ends. The thread holds nothing but the pid, so it may outlive us.
  std::thread([p = *pid] { (void)proc::Wait(p); }).detach();
  return {};
}

}  // namespace orvane::auth
