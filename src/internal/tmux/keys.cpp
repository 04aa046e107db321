// Key tables. A table is copied by reading tmux's own list of its bindings,
// which tmux prints as the commands that make them, and having tmux read
// those commands back with the table's name changed: no binding is parsed
// here beyond the words before its key.
#include <string>

#include "internal/tmux/tmux.h"

namespace orvane::tmux {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The line "bind-key [flags] -T <from> <key> <command>" with <to> as its
// table; nullopt for a line of another shape.
std::optional<std::string> renamed(std::string_view line, std::string_view from, std::string_view to) {
  constexpr std::string_view kBind = "bind-key";
  if (!line.starts_with(kBind)) return std::nullopt;
  size_t pos = kBind.size();
  auto word = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  std::string head(kBind);
  for (std::string_view w = word(); !w.empty(); w = word()) {
    if (w == "-T") {
      if (word() != from) return std::nullopt;
      return head + " -T " + std::string(to) + std::string(line.substr(pos));
    }
    if (!w.starts_with("-")) return std::nullopt;
    head += " " + std::string(w);
  }
  return std::nullopt;
}

}  // namespace

void BindKey(std::string_view table, std::string_view key, const std::string& command) {
  (void)Run({"bind-key", "-T", std::string(table), std::string(key), command});
}

errors::Status CopyKeyTable(std::string_view from, std::string_view to) {
  auto listed = Run({"list-keys", "-T", std::string(from)});
  if (!listed) return tl::unexpected(listed.error());
  // tmux answers an empty table with an error: nothing to copy.
  if (!listed->Ok()) return {};
  std::string commands;
  for (const auto& line : OutputLines(listed->out))
    if (auto bind = renamed(line, from, to)) commands += *bind + "\n";
  if (commands.empty()) return {};
  auto out = RunWithInput({"source-file", "-"}, std::move(commands));
  if (!out) return tl::unexpected(out.error());
  if (!out->Ok()) return errors::Fail("failed to copy key table " + std::string(from) + ": " + trimmed(out->err));
  return {};
}

void RemoveKeyTable(std::string_view table) { (void)Run({"unbind-key", "-a", "-T", std::string(table)}); }

errors::Result<std::string> GlobalOption(std::string_view option) {
  auto out = Run({"show-options", "-g", "-v", std::string(option)});
  if (!out) return tl::unexpected(out.error());
  if (!out->Ok()) return errors::Fail("tmux: " + trimmed(out->err));
  auto lines = OutputLines(out->out);
  return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> SessionsWithOption(std::string_view option, std::string_view value) {
  std::vector<std::string> names;
  auto out = Run({"list-sessions", "-F", "#{session_name}", "-f", "#{==:#{" + std::string(option) + "}," +
                                                                     std::string(value) + "}"});
  if (!out || !out->Ok()) return names;
  for (auto& line : OutputLines(out->out))
    if (!line.empty()) names.push_back(std::move(line));
  return names;
}

void UnsetOption(std::string_view session, std::string_view option) {
  (void)Run({"set-option", "-u", "-t", Session(session), std::string(option)});
}

}  // namespace orvane::tmux
