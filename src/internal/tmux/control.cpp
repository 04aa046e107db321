/*
 * Keeps one tmux control client attached to a session, starting a new one when it ends. Callers
 * never touch its pipes: Send puts a line in the outbox and writes a byte to the wake pipe, and
 * the thread moves the line to the client. In the other direction, a change notice makes the
 * thread query the windows, and the parsed answer replaces the shared copy that Size reads and
 * WaitReport waits on. Shared fields are guarded by one mutex, while the parsing state is local to
 * a single client's life.
 */
#include "internal/tmux/control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "internal/util/util.h"

namespace orvane::tmux {
namespace {

// A client asked to end (its input closed) that has not ended after this is killed.
constexpr std::chrono::milliseconds kEndWait{2000};
// A client that ran this long was a working one: the next restart is quick again.
constexpr std::chrono::seconds kStableRun{10};
constexpr size_t kReadBlock = 16384;

// Runs of spaces give no empty fields. The views point into the line, so they must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Setting the descriptor to -1 makes a second close harmless and lets poll ignore the entry.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Ends when the pipe is empty only because its read end is non-blocking.
void drain(int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

// The field order must match what ParseWindows scans.
const char kWindowsFormat[] = "#{window_active} #{pane_index} #{pane_width} #{pane_height} #{window_name}";

// For example, a;b becomes "a\073b" with its quotes, and an empty argument becomes a pair of
// quotes.
std::string QuoteArgument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  for (char ch : arg) {
    // isalnum needs a non-negative value. The zero byte is tested apart because strchr would find
    // it as the end of the list of marks.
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

// The separating semicolon stays outside the quotes, so tmux sees it as a separator, while one
// inside an argument is already \073.
std::string CommandLine(const std::vector<Command>& commands) {
  std::string line;
  for (const auto& command : commands) {
    if (command.empty()) continue;
    if (!line.empty()) line += " ; ";
    for (size_t i = 0; i < command.size(); ++i) {
      if (i > 0) line.push_back(' ');
      line += QuoteArgument(command[i]);
    }
  }
  return line;
}

Line ParseLine(std::string_view line) {
  Line l;
  if (line.empty() || line[0] != '%') return l;
  // The line starts with a percent sign, so there is at least one field and f[0] exists.
  auto f = fields(line);
  const std::string_view name = f[0];
  if (name == "%begin" || name == "%end" || name == "%error") {
    l.kind = name == "%begin" ? LineKind::kBegin : name == "%end" ? LineKind::kEnd : LineKind::kError;
    // The flags' lowest bit marks a command this client sent.
    l.fromUs = f.size() >= 4 && !f[3].empty() && (f[3].back() - '0') % 2 == 1;
    return l;
  }
  for (std::string_view n : {"%layout-change", "%window-add", "%window-close", "%unlinked-window-close",
                             "%window-renamed", "%session-window-changed"}) {
    if (name == n) l.kind = LineKind::kWindowsChanged;
  }
  if (name == "%exit") l.kind = LineKind::kExit;
  return l;
}

Windows ParseWindows(const std::vector<std::string>& lines) {
  Windows w;
  for (const auto& line : lines) {
    // "<active> <index> <width> <height> <name>"; the name is last and may hold spaces.
    int active = 0, index = 0, width = 0, height = 0, used = 0;
    // %n is not counted in the result, hence 4. For "1 0 80 24 pane2" it sets used to 10, where
    // the name starts.
    if (std::sscanf(line.c_str(), "%d %d %d %d %n", &active, &index, &width, &height, &used) != 4 || used == 0 ||
        static_cast<size_t>(used) > line.size())
      continue;
    std::string name = line.substr(static_cast<size_t>(used));
    if (name.empty() || width < 1 || height < 1) continue;
    // Any pane of the active window names the current one, but only pane 0 gives a size.
    if (active == 1) w.current = name;
    if (index == 0) w.sizes[name] = {width, height};
  }
  return w;
}

ControlClient::ControlClient(std::string session, ControlOptions options)
    : session_(std::move(session)), options_(std::move(options)) {
  // Non-blocking at both ends: a full pipe cannot hold up a caller, and drain can end.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

ControlClient::~ControlClient() {
  // The thread polls the wake pipe, so it must be joined before the descriptors are closed.
  Stop();
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void ControlClient::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before the wake byte is written, so the woken thread finds the flag. Stop must not be
    // called from the currentWindow callback, which runs on the thread joined here.
    stopping_ = true;
  }
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
}

std::optional<std::pair<int, int>> ControlClient::Size(std::string_view window) {
  std::lock_guard<std::mutex> lk(mu_);
  // The last report outlives its client, so sizes stay available during a restart.
  auto it = windows_.sizes.find(window);
  if (it == windows_.sizes.end()) return std::nullopt;
  return it->second;
}

uint64_t ControlClient::WaitReport(uint64_t seen, std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  // Returns at once if the count has already moved on. Take the count before causing a change, and
  // its report cannot be missed.
  reported_.wait_for(lk, d, [&] { return reports_ != seen || stopping_; });
  return reports_;
}

uint64_t ControlClient::Reports() {
  std::lock_guard<std::mutex> lk(mu_);
  return reports_;
}

bool ControlClient::Send(const std::vector<Command>& commands) {
  std::string line = CommandLine(commands);
  if (line.empty()) return true;  // nothing to type
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_ || stopping_) return false;
    outbox_.push_back(std::move(line));
  }
  (void)!write(wake_[1], "x", 1);
  return true;
}

int ControlClient::Starts() {
  std::lock_guard<std::mutex> lk(mu_);
  return starts_;
}

pid_t ControlClient::Pid() {
  std::lock_guard<std::mutex> lk(mu_);
  return running_ ? pid_ : -1;
}

void ControlClient::run() {
  auto delay = options_.restartDelay;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
    }
    proc::StartOptions o;
    // Session gives "=name:", which tmux matches exactly and not as a prefix.
    o.argv = {"tmux", "-C", "attach", "-f", "no-output,ignore-size", "-t", Session(session_)};
    // A control client started from inside tmux must not refuse to nest.
    o.env = util::FilterEnv(config::Current()->environ, "TMUX");
    const auto began = std::chrono::steady_clock::now();
    auto child = proc::StartPiped(o);
    if (!child) {
      util::Debugf("[tmux] control client start error: %s\n", child.error().message.c_str());
    } else {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++starts_;
        running_ = true;
        pid_ = child->pid;
      }
      const bool stopped = session(*child);
      {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
        pid_ = -1;
        // Lines meant for the ended client are dropped, not typed into the next one.
        outbox_.clear();
      }
      if (stopped) return;
      util::Debugf("[tmux] control client for %s ended; restarting\n", session_.c_str());
    }
    // With the defaults the pauses run 200, 400, 800, 1600, 3200 and then 5000 ms, until a client
    // lasts over 10 seconds.
    if (std::chrono::steady_clock::now() - began > kStableRun) delay = options_.restartDelay;
    // Sleeping on the wake pipe lets Stop cut the pause short.
    pollfd p{wake_[0], POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(delay.count()));
    drain(wake_[0]);
    delay = std::min(delay * 2, options_.maxRestartDelay);
  }
}

// One client's life; true when it ended because we stop.
bool ControlClient::session(proc::Piped child) {
  // A blocking write to a full pipe would stop this thread from reading the client's output, and
  // both could wait forever.
  fcntl(child.in, F_SETFL, fcntl(child.in, F_GETFL) | O_NONBLOCK);
  std::string in, out;                 // read and not yet parsed; to write
  std::deque<bool> pending;            // per command line sent: is it the windows query
  bool inBlock = false, ours = false;  // inside a %begin block, and one answering us
  std::vector<std::string> block;
  bool queryPending = false, requery = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point endBy;

  auto send = [&](std::string line, bool query) {
    out += line;
    out.push_back('\n');
    pending.push_back(query);
  };
  // At most one query is outstanding. Five notices arriving meanwhile lead to one more query, not
  // five.
  auto query = [&] {
    if (queryPending) {
      requery = true;
      return;
    }
    queryPending = true;
    send(CommandLine({{"list-panes", "-s", "-t", Session(session_), "-F", kWindowsFormat}}), true);
  };
  auto apply = [&](Windows w) {
    // Copied first because w is moved from below.
    const std::string now = w.current;
    std::string before;
    {
      std::lock_guard<std::mutex> lk(mu_);
      before = std::exchange(windows_, std::move(w)).current;
      ++reports_;
    }
    reported_.notify_all();
    // Called without the lock, so the callback may use Size or Send.
    if (now != before && !now.empty() && options_.currentWindow) options_.currentWindow(now);
  };
  auto onLine = [&](std::string_view text) {
    Line l = ParseLine(text);
    if (inBlock) {
      // Within a block, a line that looks like a notice is command output.
      if (l.kind != LineKind::kEnd && l.kind != LineKind::kError) {
        if (ours) block.emplace_back(text);
        return;
      }
      inBlock = false;
      if (!ours || pending.empty()) return;
      const bool wasQuery = pending.front();
      pending.pop_front();
      if (l.kind == LineKind::kError)
        util::Debugf("[tmux] control command failed: %s\n", block.empty() ? "" : block.front().c_str());
      if (!wasQuery) return;
      // Cleared before the repeat, or query would only set requery again. A failed query keeps the
      // old windows and counts no report.
      queryPending = false;
      if (l.kind == LineKind::kEnd) apply(ParseWindows(block));
      if (std::exchange(requery, false)) query();
      return;
    }
    if (l.kind == LineKind::kBegin) {
      inBlock = true;
      ours = l.fromUs;
      block.clear();
    } else if (l.kind == LineKind::kWindowsChanged) {
      query();
    }
  };

  query();
  for (;;) {
    if (!stopping) {
      std::lock_guard<std::mutex> lk(mu_);
      stopping = stopping_;
      while (!stopping && !outbox_.empty()) {
        send(std::move(outbox_.front()), false);
        outbox_.pop_front();
      }
      // Entered once, since the outer test then fails; unsent output is abandoned.
      if (stopping) {
        // Its input ending ends the client; what it still prints is read until then.
        closeFd(child.in);
        endBy = std::chrono::steady_clock::now() + kEndWait;
      }
    }
    pollfd p[3] = {{child.out, POLLIN, 0}, {wake_[0], POLLIN, 0}, {child.in, POLLOUT, 0}};
    // Input is polled only when there is something to write; an idle writable pipe would make poll
    // return at once, again and again.
    const nfds_t n = (child.in >= 0 && !out.empty()) ? 3 : 2;
    int timeout = -1;
    if (stopping) {
      // Rounded up, so 0.3 ms left waits 1 ms and does not count as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(endBy - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(child.pid, SIGKILL);
        break;
      }
      timeout = static_cast<int>(left.count());
    }
    if (poll(p, n, timeout) < 0 && errno != EINTR) break;
    if (p[1].revents) drain(wake_[0]);
    if (n == 3 && p[2].revents) {
      ssize_t w = write(child.in, out.data(), out.size());
      // A write may be partial; the rest waits for the next round.
      if (w > 0) out.erase(0, static_cast<size_t>(w));
      else if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(child.in);
    }
    if (p[0].revents) {
      char buf[kReadBlock];
      ssize_t r = read(child.out, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;
      in.append(buf, static_cast<size_t>(r));
      size_t start = 0, nl;
      while ((nl = in.find('\n', start)) != std::string::npos) {
        std::string_view text(in.data() + start, nl - start);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        onLine(text);
        start = nl + 1;
      }
      // Erased only after the loop because the views point into this buffer. An unfinished last
      // line stays for the next read.
      in.erase(0, start);
    }
  }
  closeFd(child.in);
  closeFd(child.out);
  int st = 0;
  // Reaps the client, killed or not, so that no zombie remains.
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  return stopping;
}

}  // namespace orvane::tmux
