// `orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR] [options]`: our
// own broadcast server. Prints one line with the address it listens on (scripts
// read it), then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <optional>
#include <string>

#include "cmd/execute.h"
#include "internal/serve/serve.h"
#include "internal/util/shell.h"

namespace orvane::cmd {
namespace {

void usage() {
  std::fputs(
      "Usage: orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR] [--idle-timeout SECONDS]\n"
      "                    [--max-connections N] [--max-per-address N] [--allow-host NAME]...\n"
      "                    [--allow-origin ORIGIN]... [--allow-embed ORIGIN]...\n",
      stderr);
}

// "http://HOST[:PORT]" or "https://...": nothing that could end a header's value early.
bool validOrigin(const std::string& origin) {
  const bool scheme = origin.starts_with("http://") || origin.starts_with("https://");
  const std::string rest = origin.substr(origin.find("//") + 2);
  return scheme && !rest.empty() && rest.size() < 256 &&
         rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string::npos;
}

// A whole number within [min, max], or nothing.
std::optional<long> number(const std::string& text, long min, long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long n = std::stol(text);
  if (n < min || n > max) return std::nullopt;
  return n;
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
    else if (a == "--allow-host" && has_value) options.allow_hosts.push_back(args[++i]);
    else if ((a == "--allow-origin" || a == "--allow-embed") && has_value) {
      const std::string& origin = args[++i];
      if (!validOrigin(origin)) {
        std::fprintf(stderr, "Error: invalid origin for %s: %s (want http://HOST[:PORT] or https://...)\n", a.c_str(),
                     origin.c_str());
        usage();
        return 1;
      }
      (a == "--allow-origin" ? options.allow_origins : options.allow_embed).push_back(origin);
    }
    else if ((a == "--idle-timeout" || a == "--max-connections" || a == "--max-per-address") && has_value) {
      const std::string& value = args[++i];
      const auto n = a == "--idle-timeout" ? number(value, 1, 86400) : number(value, 1, 1000000);
      if (!n) {
        std::fprintf(stderr, "Error: invalid value for %s: %s\n", a.c_str(), value.c_str());
        usage();
        return 1;
      }
      if (a == "--idle-timeout") options.idle_timeout = std::chrono::seconds(*n);
      else if (a == "--max-connections") options.max_connections = static_cast<size_t>(*n);
      else options.max_per_address = static_cast<size_t>(*n);
    } else {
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
