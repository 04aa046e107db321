// `orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR] [options]`: our
// own broadcast server. Prints one line with the address it listens on (scripts
// read it), then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <optional>
#include <string>

#include "cmd/execute.h"
#include "internal/serve/serve.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"

namespace orvane::cmd {
namespace {

// A refused argument is one line; the options are one `--help` away.
void refuse(const std::string& why) {
  // HelpPointer brings its own newline, so the format ends without one.
  std::fprintf(stderr, "orvane serve: %s\n%s", why.c_str(), HelpPointer("serve").c_str());
}

// "http://HOST[:PORT]" or "https://...": nothing that could end a header's value early.
bool validOrigin(const std::string& origin) {
  const bool scheme = origin.starts_with("http://") || origin.starts_with("https://");
  const std::string rest = origin.substr(origin.find("//") + 2);
  // The set has no slash, blank, quote or semicolon, so a path or even a trailing slash is
  // refused, while the colon and brackets leave room for a port and an IPv6 address.
  return scheme && !rest.empty() && rest.size() < 256 &&
         rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string::npos;
}

// A whole number within [min, max], or nothing.
std::optional<long> number(const std::string& text, long min, long max) {
  // Digits alone rule out signs and blanks, and the limit of nine keeps the largest text,
  // 999999999, within a 32-bit long, so std::stol cannot throw.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long n = std::stol(text);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Feeds the help text and isServeOption, but RunServe matches the names itself: a new option needs
// a row here, a branch there and, when it has a default, a line in defaultOf.
constexpr struct {
  const char* name;
  const char* value;
  const char* meaning;
} kServeOptions[] = {
    {"--listen", "HOST:PORT", "the address (0.0.0.0: viewers on every address of the machine; port 0: a free port)"},
    {"--data", "DIR", "where the streams are kept (server.db)"},
    {"--web", "DIR", "the viewer page's files"},
    {"--idle-timeout", "SECONDS", "a silent viewer, chat member or relay is pinged, and closed when it stays silent as long again"},
    {"--max-connections", "N", "connections in all (also kept below the descriptor limit)"},
    {"--max-per-address", "N", "connections from one address other than loopback"},
    {"--allow-host", "NAME", "another name the server answers for (repeatable)"},
    {"--allow-origin", "ORIGIN", "a page elsewhere that may use the viewer and chat sockets (repeatable)"},
    {"--allow-embed", "ORIGIN", "an origin that may show the pages in a frame (repeatable)"},
};

// Decides the wording of a refusal, not whether an argument is accepted.
bool isServeOption(const std::string& a) {
  for (const auto& o : kServeOptions)
    if (a == o.name) return true;
  return false;
}

// What an option is when it is not given, as this process would resolve it.
std::string defaultOf(const std::string& name) {
  // A default-constructed Options supplies the numeric defaults, so the help follows the struct
  // when they change.
  const serve::Options d;
  if (name == "--listen") return std::string(serve::kDefaultListen);
  if (name == "--data") return serve::DefaultDataDir();
  if (name == "--web") {
    auto exe = util::ExecutablePath();
    // Without the executable's path the directory cannot be worked out, so the rule for finding it
    // is shown instead.
    return exe ? serve::DefaultWebDir(*exe) : "web/ beside orvane, else ../share/orvane/web from it";
  }
  if (name == "--idle-timeout")
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.idle_timeout).count());
  if (name == "--max-connections") return std::to_string(d.max_connections);
  if (name == "--max-per-address") return std::to_string(d.max_per_address);
  // The repeatable --allow options end here.
  return "none";
}

}  // namespace

std::string ServeOptionsHelp() {
  std::string out = "Options (default in brackets):\n";
  for (const auto& o : kServeOptions) {
    out += "  " + std::string(o.name) + " " + o.value + "\n      " + o.meaning + " [" + defaultOf(o.name) + "]\n";
  }
  return out;
}

// Reads the arguments from left to right and stops at the first one refused, with status 1. A
// repeated --listen, --data, --web or numeric option replaces the earlier value, while the --allow
// options add up. Defaults that depend on the machine are filled in after the loop.
int RunServe(const Args& args) {
  serve::Options options;
  std::string listen(serve::kDefaultListen);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value is whatever argument comes next, even one that starts with a dash.
    const bool has_value = i + 1 < args.size();
    if (a == "--listen" && has_value) listen = args[++i];
    else if (a == "--data" && has_value) options.data_dir = args[++i];
    else if (a == "--web" && has_value) options.web_dir = args[++i];
    else if (a == "--allow-host" && has_value) options.allow_hosts.push_back(args[++i]);
    else if ((a == "--allow-origin" || a == "--allow-embed") && has_value) {
      const std::string& origin = args[++i];
      if (!validOrigin(origin)) {
        refuse("invalid origin for " + a + ": " + origin + " (want http://HOST[:PORT] or https://...)");
        return 1;
      }
      (a == "--allow-origin" ? options.allow_origins : options.allow_embed).push_back(origin);
    }
    else if ((a == "--idle-timeout" || a == "--max-connections" || a == "--max-per-address") && has_value) {
      const std::string& value = args[++i];
      // Zero is refused for all three, so it cannot serve as "no limit". The timeout may reach
      // 86400 seconds, one day: "86400" passes and "86401" gives nullopt.
      const auto n = a == "--idle-timeout" ? number(value, 1, 86400) : number(value, 1, 1000000);
      if (!n) {
        refuse("invalid value for " + a + ": " + value);
        return 1;
      }
      if (a == "--idle-timeout") options.idle_timeout = std::chrono::seconds(*n);
      else if (a == "--max-connections") options.max_connections = static_cast<size_t>(*n);
      else options.max_per_address = static_cast<size_t>(*n);
    } else if (a == "--help" || a == "-h") {
      return RunHelp({"serve"});
    } else {
      // A known option that reaches this branch stood last: `orvane serve --listen` is told that a
      // value is missing, whereas a misspelt name is reported as unknown.
      refuse((a.starts_with("-") && !has_value && isServeOption(a) ? "missing value for " : "unknown option ") +
             util::Quote(a));
      return 1;
    }
  }
  // Parsed after the loop, so only the last --listen given is checked.
  auto address = serve::ParseListen(listen);
  if (!address) {
    std::fprintf(stderr, "Error: %s\n", address.error().message.c_str());
    return 1;
  }
  options.host = address->host;
  options.port = address->port;
  // Emptiness stands for "not given", so an explicit empty DIR gets the default too.
  if (options.data_dir.empty()) options.data_dir = serve::DefaultDataDir();
  if (options.web_dir.empty())
    if (auto exe = util::ExecutablePath()) options.web_dir = serve::DefaultWebDir(*exe);
  auto st = serve::Run(options, [](const std::string& url) {
    std::printf("orvane serve: listening on %s\n", url.c_str());
    // Standard output is usually buffered in full when it is a pipe; without the flush a script
    // waiting for this line would not see it while the server runs.
    std::fflush(stdout);
  });
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvane::cmd
