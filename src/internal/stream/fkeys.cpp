// The F-key bindings and the key tables that hold them.
//
// The bindings live in key tables of this orchestrator's own, which only its
// own sessions (the lobby and the stream's, never a viewer's) read their
// keys from: in every other session, a viewer's included, a key passes
// through unchanged, and once the tables are removed nothing of orvane is
// left in the user's tmux. Each binding runs orvane itself (select-workspace
// or fkey) in the background and prints nothing, so nothing but orvane, tmux
// and sh is needed, and no reply lands on the pane.
//
// A session that reads its own table asks no other (see the tmux layer), so
// the table starts as a copy of tmux's root table (the mouse and the user's
// own root bindings keep working there) with the F-keys on top. In VS Code,
// whose terminal keeps the F-keys, the keys are the digits after tmux's
// prefix instead; tmux's prefix table is shared by every session, so
// orvane's sessions take no prefix from tmux (prefix None) and their table
// binds the user's prefix key to a copy of the prefix table with the digits
// on top.
//
// A binding's command is one tmux command string (built by the tmux layer,
// which owns its quoting); a path in it is first made a shell word here, so
// it reaches sh as exactly one word.
//
// An orchestrator killed before it removes its tables leaves them behind. So
// it writes down which tables are its own before making them, in
// <home>/keys/<pid>, and the next start removes the tables of every record
// whose process is gone (a live one belongs to another orchestrator).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "internal/control/control.h"
#include "internal/session/session.h"
#include "internal/stream/fkeys.h"
#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"

namespace orvane::stream {
namespace {

// The session options that point a session at orvane's tables; unset, the
// session reads tmux's own again.
constexpr const char* kKeyOptions[] = {"key-table", "prefix", "prefix2"};

std::string fkeyRequest(const std::string& exePath, const std::string& sockPath, const std::string& key) {
  return tmux::RunShellCommandForClient(util::ShellQuote(exePath) + " fkey " + key + " --socket " +
                                        util::ShellQuote(sockPath) + " --client");
}

bool vscode() { return config::Current()->termProgram == "vscode"; }

std::string keysDir() { return session::OrvaneDir() + "/keys"; }

// Puts the sessions still reading the table back on tmux's own tables, then
// removes the table and the one its prefix leads to.
void removeTables(int64_t pid) {
  for (const auto& name : tmux::SessionsWithOption("key-table", KeyTable(pid)))
    for (const char* option : kKeyOptions) tmux::UnsetOption(name, option);
  tmux::RemoveKeyTable(KeyTable(pid));
  tmux::RemoveKeyTable(PrefixKeyTable(pid));
}

}  // namespace

std::string KeyTable(int64_t pid) { return "orvane-" + std::to_string(pid); }

std::string PrefixKeyTable(int64_t pid) { return KeyTable(pid) + "-prefix"; }

std::vector<FKeyBinding> FKeyBindings(const std::string& exePath, const std::string& sockPath, bool vscode) {
  const std::string selectWorkspace = tmux::RunShellCommand(util::ShellQuote(exePath) + " select-workspace");
  struct Row {
    const char* normalKey;
    const char* vscodeKey;
    std::string command;
  };
  const Row rows[] = {
      {"F1", "1", tmux::ToggleWindowCommand(tmux::kInfoWindow, selectWorkspace)},
      {"F2", "2", fkeyRequest(exePath, sockPath, "f2")},
      // The orchestrator moves between agent panes, so it always knows which
      // one the owner looks at.
      {"F3", "3", fkeyRequest(exePath, sockPath, "f3")},
      {"F4", "4", fkeyRequest(exePath, sockPath, "f4")},
      {"F5", "5", fkeyRequest(exePath, sockPath, "f5")},
      {"F6", "6", fkeyRequest(exePath, sockPath, "f6")},
      {"F9", "9", tmux::ToggleWindowCommand(tmux::kHelpWindow, selectWorkspace)},
      {"F10", "0", fkeyRequest(exePath, sockPath, "f10")},
  };
  std::vector<FKeyBinding> out;
  for (const Row& r : rows) out.push_back({vscode ? r.vscodeKey : r.normalKey, r.command, vscode});
  return out;
}

void InstallFKeys() {
  const int64_t pid = getpid();
  const std::string table = KeyTable(pid), prefixTable = PrefixKeyTable(pid);
  const std::string record = keysDir() + "/" + std::to_string(pid);
  if (auto st = util::MakeDirs(keysDir(), 0700); !st)
    util::Debugf("[fkeys] cannot keep a record of the key tables: %s\n", st.error().message.c_str());
  else if (auto w = util::WriteFileAtomic(record, table + "\n" + prefixTable + "\n", 0600); !w)
    util::Debugf("[fkeys] cannot keep a record of the key tables: %s\n", w.error().message.c_str());

  if (auto st = tmux::CopyKeyTable("root", table); !st)
    util::Debugf("[fkeys] %s\n", st.error().message.c_str());
  // Without our own path the bindings fall back to the tool found on PATH.
  auto exe = util::ExecutablePath();
  const bool prefixed = vscode();
  const auto bindings = FKeyBindings(exe ? *exe : "orvane", control::ControlSocketPath(), prefixed);
  if (!prefixed) {
    for (const auto& b : bindings) tmux::BindKey(table, b.key, b.command);
    return;
  }
  if (auto st = tmux::CopyKeyTable("prefix", prefixTable); !st)
    util::Debugf("[fkeys] %s\n", st.error().message.c_str());
  for (const char* option : {"prefix", "prefix2"}) {
    auto key = tmux::GlobalOption(option);
    if (!key || key->empty() || *key == "None") continue;
    tmux::BindKey(table, *key, tmux::SwitchKeyTableCommand(prefixTable));
    // The key twice sends it on, as tmux's send-prefix would: the session's
    // own prefix is None, which send-prefix would send instead.
    tmux::BindKey(prefixTable, *key, tmux::SendKeyToPaneCommand(*key));
  }
  for (const auto& b : bindings) tmux::BindKey(prefixTable, b.key, b.command);
}

void BindFKeys(const std::string& sessionName) {
  tmux::SetOption(sessionName, "key-table", KeyTable(getpid()));
  if (!vscode()) return;
  tmux::SetOption(sessionName, "prefix", "None");
  tmux::SetOption(sessionName, "prefix2", "None");
}

void RemoveFKeys() {
  const int64_t pid = getpid();
  removeTables(pid);
  std::error_code ec;
  std::filesystem::remove(keysDir() + "/" + std::to_string(pid), ec);
}

void RemoveLeftoverFKeys() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(keysDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const int64_t pid = std::strtoll(name.c_str(), nullptr, 10);
    if (pid == getpid() || session::ProcessAlive(pid)) continue;
    removeTables(pid);
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

}  // namespace orvane::stream
