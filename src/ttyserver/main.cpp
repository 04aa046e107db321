// orvane-ttyd: a small ttyd-compatible terminal server, used for the panes
// when the real ttyd is not installed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "proc/proc.h"
#include "ttyserver/options.h"
#include "ttyserver/pty.h"
#include "ttyserver/server.h"

namespace {

using namespace orvane;

constexpr auto kExitGrace = std::chrono::milliseconds(1000);
// ttyd's terminal type; the command sees what a browser terminal emulates.
constexpr const char* kTerm = "TERM=xterm-256color";

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

int run(const std::vector<std::string>& args) {
  auto options = ttyserver::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n%s", options.error().message.c_str(), ttyserver::kUsage);
    return 1;
  }
  auto path = proc::LookPath(options->command[0]);
  if (!path) {
    std::fprintf(stderr, "Error: %s\n", path.error().message.c_str());
    return 1;
  }
  ttyserver::SessionConfig config;
  config.argv = options->command;
  config.argv[0] = *path;
  for (const auto& e : config::Current()->environ)
    if (e.rfind("TERM=", 0) != 0) config.env.push_back(e);
  config.env.push_back(kTerm);
  std::string joined;
  for (const auto& a : options->command) joined += (joined.empty() ? "" : " ") + a;
  config.title = joined + " (" + hostName() + ")";

  // The signals that end the server are taken by sigwait below; every thread
  // the server starts inherits this mask (the commands get it reset).
  signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  auto server = ttyserver::Server::Start(*options, std::move(config));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "orvane-ttyd: listening on %s:%u\n", options->address.c_str(), (*server)->Port());
  std::fflush(stderr);

  int sig = 0;
  sigwait(&ending, &sig);
  // The sessions still run on the server's threads; end their commands and
  // leave without waiting for the threads.
  ttyserver::EndAllProcessGroups(kExitGrace);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
