// The F-key bindings of orvane's sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::stream {

// The F-keys (F1-F6, F9 and F10; in VS Code, whose terminal keeps the
// F-keys, the keys 1-6, 9 and 0 after tmux's prefix) act only in orvane's own
// sessions: their bindings are in key tables of this process's own, which
// BindFKeys points a session at. Failures are ignored throughout.

// The key table orvane's sessions read their keys from, and the one their
// prefix key leads to in VS Code: "orvane-<pid>" and "orvane-<pid>-prefix".
std::string KeyTable(int64_t pid);
std::string PrefixKeyTable(int64_t pid);

// Makes this process's key tables, after writing down that they are its own
// (<home>/keys/<pid>). The tmux server must be running.
void InstallFKeys();
// Makes the session read its keys from this process's tables.
void BindFKeys(const std::string& sessionName);
// Puts every session back on tmux's own tables and removes this process's
// tables and their record. Harmless when done twice.
void RemoveFKeys();
// Does what RemoveFKeys would have done for every orchestrator that left a
// record and is gone; another's live tables are left alone.
void RemoveLeftoverFKeys();

// One key binding: the key, the tmux command string it runs, and whether it
// sits after tmux's prefix (VS Code) rather than in the session's own table.
struct FKeyBinding {
  std::string key;
  std::string command;
  bool afterPrefix = false;
};

// The bindings InstallFKeys makes, in order, for the executable and control
// socket paths given. Each command is one tmux command string in which both
// paths reach sh as one word each, whatever they contain.
std::vector<FKeyBinding> FKeyBindings(const std::string& exePath, const std::string& sockPath, bool vscode);

}  // namespace orvane::stream
