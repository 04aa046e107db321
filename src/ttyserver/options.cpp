/*
 * Turns the argument list into an Options value in one left-to-right pass, or into a kInvalid
 * error at the first argument it cannot accept. ParseOptions separates names from values and
 * leaves the range checks to parsePort and loopbackAddress. Whatever follows the options is copied
 * unchanged as the command.
 */
#include "ttyserver/options.h"

#include <arpa/inet.h>

#include <charconv>

namespace orvane::ttyserver {

const char* const kUsage =
    "usage: orvane-ttyd [--port N] [--interface ADDR] command [args...]\n"
    "Serves command on a new pseudo-terminal to each WebSocket client of /ws\n"
    "(subprotocol tty), like ttyd. --port 0 picks a free port (printed on\n"
    "standard error). --interface takes loopback addresses only (127.x.x.x,\n"
    "localhost, lo). The terminal is read-only: -W/--writable is refused.\n";

namespace {

// The server shows a terminal: it never listens beyond this machine, so only
// loopback names and addresses are taken for --interface.
errors::Result<std::string> loopbackAddress(const std::string& value) {
  if (value == "localhost" || value == "lo" || value == "lo0") return std::string("127.0.0.1");
  in_addr a{};
  if (inet_pton(AF_INET, value.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return value;
  return errors::Fail("refusing to listen on " + value + ": only loopback addresses are served",
                      errors::Kind::kInvalid);
}

errors::Result<uint16_t> parsePort(const std::string& value) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars stops quietly at the first non-digit, so the end check is what refuses "80x". The
  // range check must precede the narrowing: 65536 would wrap to 0, which asks for a free port.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || v > 65535)
    return errors::Fail("invalid port: " + value, errors::Kind::kInvalid);
  return static_cast<uint16_t>(v);
}

}  // namespace

errors::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    std::string name = a, value;
    bool inline_value = false;
    // Only long options split at '=': "--port=80" gives "--port" and "80", while "-p=80" stays
    // whole and is refused as unknown.
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // Taking a separate value advances i, so the loop does not read that word again as an option.
    auto next = [&]() -> errors::Result<std::string> {
      if (inline_value) return value;
      if (i + 1 >= args.size()) return errors::Fail(name + " needs a value", errors::Kind::kInvalid);
      return args[++i];
    };
    if (name == "-p" || name == "--port") {
      auto v = next();
      if (!v) return tl::unexpected(v.error());
      auto port = parsePort(*v);
      if (!port) return tl::unexpected(port.error());
      o.port = *port;
    } else if (name == "-i" || name == "--interface") {
      auto v = next();
      if (!v) return tl::unexpected(v.error());
      auto addr = loopbackAddress(*v);
      if (!addr) return tl::unexpected(addr.error());
      o.address = *addr;
    } else if (name == "-W" || name == "--writable") {
      // Typing reaches a broadcast pane only through the PIN-checked path.
      return errors::Fail("--writable is not supported: the terminal is read-only", errors::Kind::kInvalid);
    } else {
      return errors::Fail("unknown option " + a, errors::Kind::kInvalid);
    }
  }
  // For {"-p", "0", "sh", "-c"} the loop stops with i at 2, so "-c" goes to the command. If the
  // options use up args, the range is empty.
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.command.empty()) return errors::Fail("no command given", errors::Kind::kInvalid);
  return o;
}

}  // namespace orvane::ttyserver
