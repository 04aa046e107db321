// `orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR]`: our own
// broadcast server. Prints one line with the address it listens on (scripts
// read it), then serves until SIGINT or SIGTERM.
#include <cstdio>

#include "cmd/execute.h"
#include "internal/serve/serve.h"
#include "internal/util/shell.h"

namespace orvane::cmd {
namespace {

void usage() {
  std::fputs("Usage: orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR]\n", stderr);
}

}  // namespace

int RunServe(const Args& args) {
  serve::Options options;
  std::string listen(serve::kDefaultListen);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--listen" && has_value) listen = args[++i];
    else if (a == "--data" && has_value) options.data_dir = args[++i];
    else if (a == "--web" && has_value) options.web_dir = args[++i];
    else {
      std::fprintf(stderr, "Error: unknown argument %s\n", a.c_str());
      usage();
      return 1;
    }
  }
  auto address = serve::ParseListen(listen);
  if (!address) {
    std::fprintf(stderr, "Error: %s\n", address.error().message.c_str());
    return 1;
  }
  options.host = address->host;
  options.port = address->port;
  if (options.data_dir.empty()) options.data_dir = serve::DefaultDataDir();
  if (options.web_dir.empty())
    if (auto exe = util::ExecutablePath()) options.web_dir = serve::DefaultWebDir(*exe);
  auto st = serve::Run(options, [](const std::string& url) {
    std::printf("orvane serve: listening on %s\n", url.c_str());
    std::fflush(stdout);
  });
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvane::cmd
