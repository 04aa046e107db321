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

// A stop whose signal tmux does not act on (a server that hangs) kills the
// waiting client after this.
constexpr std::chrono::seconds kStopWait{3};
// Ends the read in a round's output (list-panes lines all start with "@").
constexpr char kEndOfRead[] = "end";
// A wait that could not be made (tmux missing, refusing) is tried again after this.
constexpr std::chrono::seconds kRetryWait{1};

std::optional<Windows> readWindows(const std::string& session) {
  auto out = Run({"list-panes", "-s", "-t", Session(session), "-F", kWindowsFormat});
  if (!out || !out->Ok()) return std::nullopt;
  return ParseWindows(OutputLines(out->out));
}

std::vector<Command> sessionHooks(const std::string& session, const std::string& hook) {
  std::vector<Command> c;
  for (const char* name : kSessionHooks) c.push_back({"set-hook", "-t", Session(session), name, hook});
  return c;
}

std::vector<Command> windowHooks(const std::set<std::string>& ids, const std::string& hook) {
  std::vector<Command> c;
  for (const auto& id : ids)
    for (const char* name : kWindowHooks) c.push_back({"set-hook", "-w", "-t", id, name, hook});
  return c;
}

// The hook commands that remove what sessionHooks and windowHooks set.
std::vector<Command> unset(std::vector<Command> set) {
  for (auto& c : set) {
    c.pop_back();  // the hook's command
    c.insert(c.begin() + 1, "-u");
  }
  return set;
}

}  // namespace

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

SessionWatch::SessionWatch(std::string session, WatchOptions options)
    : session_(std::move(session)), channel_(WatchChannel(session_)), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

SessionWatch::~SessionWatch() { Stop(); }

void SessionWatch::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Signalled with nobody waiting yet, the channel stays signalled, so a
  // wait about to start returns at once as well.
  if (Running()) (void)Run({"wait-for", "-S", channel_});
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!changed_.wait_for(lk, kStopWait, [&] { return !running_; }) && waiter_ > 0) {
      util::Debugf("[tmux] watch on %s: wait-for did not end; killing it\n", session_.c_str());
      kill(waiter_, SIGKILL);
    }
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<std::pair<int, int>> SessionWatch::Size(std::string_view window) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.sizes.find(window);
  if (it == windows_.sizes.end()) return std::nullopt;
  return it->second;
}

uint64_t SessionWatch::WaitReport(uint64_t seen, std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  changed_.wait_for(lk, d, [&] { return reports_ != seen || stopping_ || !running_; });
  return reports_;
}

uint64_t SessionWatch::Reports() {
  std::lock_guard<std::mutex> lk(mu_);
  return reports_;
}

bool SessionWatch::Running() {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

pid_t SessionWatch::WaiterPid() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiter_;
}

void SessionWatch::publish(Windows w) {
  const std::string now = w.current;
  {
    std::lock_guard<std::mutex> lk(mu_);
    windows_ = std::move(w);
    ++reports_;
  }
  changed_.notify_all();
  if (!now.empty() && options_.currentWindow) options_.currentWindow(now);
}

// One round: a tmux client that reads every window and then, in the same
// command list, waits on the channel. tmux runs a client's commands back to
// back, so no change falls between the read and the wait: any later one
// signals a waiting client. (tmux 3.3a forgets a signal nobody waited for
// once a second one comes, so the wait must be in place when the read is
// made.) Returns the windows it read, or nullopt when tmux could not read
// them; returns when the wait ends.
std::optional<Windows> SessionWatch::round(const std::function<void(const Windows&)>& onRead) {
  proc::StartOptions o;
  o.argv = {"tmux", "list-panes", "-s", "-t", Session(session_), "-F", kWindowsFormat, ";",
            "display-message", "-p", "-t", Session(session_), kEndOfRead, ";", "wait-for", channel_};
  auto child = proc::StartPiped(o);
  if (!child) {
    util::Debugf("[tmux] watch on %s: %s\n", session_.c_str(), child.error().message.c_str());
    return std::nullopt;
  }
  close(child->in);
  {
    std::lock_guard<std::mutex> lk(mu_);
    waiter_ = child->pid;
  }
  std::optional<Windows> read;
  std::vector<std::string> lines;
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(child->out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (read) continue;  // nothing more is printed; the end of the wait is the end of the output
    in.append(buf, static_cast<size_t>(r));
    size_t start = 0, nl;
    while (!read && (nl = in.find('\n', start)) != std::string::npos) {
      std::string line = in.substr(start, nl - start);
      start = nl + 1;
      if (line == kEndOfRead) {
        read = ParseWindows(lines);
        onRead(*read);
      } else {
        lines.push_back(std::move(line));
      }
    }
    in.erase(0, start);
  }
  close(child->out);
  // Ended but not yet reaped: Stop's kill cannot reach some other process
  // that took the id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    waiter_ = -1;
  }
  (void)proc::Wait(child->pid);
  return read;
}

void SessionWatch::run() {
  const std::string hook = "wait-for -S " + QuoteArgument(channel_);
  bool sessionHooked = false;
  std::set<std::string> hooked;  // windows whose hooks are set
  bool gone = false;
  auto onRead = [&](const Windows& w) {
    std::set<std::string> fresh;
    for (const auto& id : w.ids)
      if (!hooked.contains(id)) fresh.insert(id);
    if (!fresh.empty()) {
      // What changed on a new window before its hooks were set is not in
      // this read: the signal after them makes the round read again. A
      // window closed meanwhile fails the call; its window-unlinked hook
      // makes the next round try the others again.
      auto commands = windowHooks(fresh, hook);
      commands.push_back({"wait-for", "-S", channel_});
      if (RunSequence(commands)) hooked.insert(fresh.begin(), fresh.end());
    }
    publish(w);
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) break;
    }
    if (!sessionHooked) sessionHooked = RunSequence(sessionHooks(session_, hook)).has_value();
    if (round(onRead)) continue;
    if (!HasSession(session_)) {
      gone = true;
      break;
    }
    // tmux could not be asked (missing, refusing): no busy loop.
    std::unique_lock<std::mutex> lk(mu_);
    changed_.wait_for(lk, kRetryWait, [&] { return stopping_; });
  }
  if (gone) {
    util::Debugf("[tmux] watch on %s: the session is gone\n", session_.c_str());
    publish(Windows{});
  } else if (auto w = readWindows(session_)) {
    // Only windows still there: one that is not would fail the rest of the call.
    std::set<std::string> still;
    for (const auto& id : w->ids)
      if (hooked.contains(id)) still.insert(id);
    auto commands = unset(sessionHooks(session_, hook));
    for (auto& c : unset(windowHooks(still, hook))) commands.push_back(std::move(c));
    (void)RunSequence(commands);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    running_ = false;
  }
  changed_.notify_all();
}

}  // namespace orvane::tmux
