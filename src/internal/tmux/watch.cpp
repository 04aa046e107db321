#include "internal/tmux/watch.h"

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::tmux {
namespace {

// Hooks of the session itself: tmux runs them for events of this session.
constexpr const char* kSessionHooks[] = {"window-linked", "window-unlinked", "session-window-changed"};
// Hooks of each window: tmux runs them for the window whichever session
// holding it the event is reported through.
constexpr const char* kWindowHooks[] = {"window-resized", "window-layout-changed", "window-renamed"};

}  // namespace

const char kEndOfRead[] = "end";

std::optional<Windows> ReadWindows(const std::string& session) {
  auto out = Run({"list-panes", "-s", "-t", Session(session), "-F", kWindowsFormat});
  if (!out || !out->Ok()) return std::nullopt;
  return ParseWindows(OutputLines(out->out));
}

std::vector<WatchCommand> SessionHooks(const std::string& session, const std::string& hook) {
  std::vector<WatchCommand> c;
  for (const char* name : kSessionHooks) c.push_back({"set-hook", "-t", Session(session), name, hook});
  return c;
}

std::vector<WatchCommand> WindowHooks(const std::set<std::string>& ids, const std::string& hook) {
  std::vector<WatchCommand> c;
  for (const auto& id : ids)
    for (const char* name : kWindowHooks) c.push_back({"set-hook", "-w", "-t", id, name, hook});
  return c;
}

std::vector<WatchCommand> UnsetHooks(std::vector<WatchCommand> set) {
  for (auto& c : set) {
    c.pop_back();  // the hook's command
    c.insert(c.begin() + 1, "-u");
  }
  return set;
}

std::string WatchHook(std::string_view channel) { return "wait-for -S " + QuoteArgument(channel); }

std::vector<std::string> RoundArgv(const std::string& session, const std::string& channel) {
  return {"tmux", "list-panes", "-s", "-t", Session(session), "-F", kWindowsFormat, ";",
          "display-message", "-p", "-t", Session(session), kEndOfRead, ";", "wait-for", channel};
}

const char kWindowsFormat[] =
    "#{window_id} #{window_active} #{pane_index} #{pane_width} #{pane_height} #{window_name}";

std::string QuoteArgument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  for (char ch : arg) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and a few harmless marks go as they are, as does
    // anything beyond ASCII (UTF-8 text); every other byte as an octal
    // escape, which tmux's parser turns back into that byte whatever meaning
    // it would have had ("~" at a word's start, "#", "%", braces, quotes, ...).
    if (std::isalnum(c) || (c != 0 && std::strchr(" _-.,/:@+=", ch) != nullptr) || c >= 0x80) {
      out.push_back(ch);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out.append(esc);
    }
  }
  out.push_back('"');
  return out;
}

Windows ParseWindows(const std::vector<std::string>& lines) {
  Windows w;
  for (const auto& line : lines) {
    // "<id> <active> <index> <width> <height> <name>"; the name is last and may hold spaces.
    char id[32] = {};
    int active = 0, index = 0, width = 0, height = 0, used = 0;
    if (std::sscanf(line.c_str(), "%31s %d %d %d %d %n", id, &active, &index, &width, &height, &used) != 5 ||
        used == 0 || static_cast<size_t>(used) > line.size() || id[0] != '@')
      continue;
    std::string name = line.substr(static_cast<size_t>(used));
    if (name.empty() || width < 1 || height < 1) continue;
    w.ids.insert(id);
    if (active == 1) w.current = name;
    if (index == 0) w.sizes[name] = {width, height};
  }
  return w;
}

std::string WatchChannel(std::string_view session) {
  // Passed as a tmux argument as well as inside the hooks' command, where an
  // argument ending in ";" would end the command.
  std::string channel = "orvane-watch-";
  for (char ch : session)
    channel.push_back(std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("-_.", ch) ? ch : '_');
  return channel;
}

}  // namespace orvane::tmux
