// A command on a fresh pseudo-terminal: it is the leader of its own session
// and process group, with the terminal as its controlling terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace orvane::ttyserver {

struct PtyChild {
  pid_t pid = -1;   // also the id of its process group
  int master = -1;  // close-on-exec; the caller closes it
};

// argv[0] must be a path (look it up first); env is the child's whole
// environment as NAME=value.
errors::Result<PtyChild> SpawnOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    uint16_t columns, uint16_t rows);

// A pipe whose ends no command inherits.
errors::Status CloexecPipe(int fds[2]);

errors::Status SetWindowSize(int master, uint16_t columns, uint16_t rows);

// Reaps the child when it has exited; true then.
bool ReapIfExited(pid_t pid);

// Hangs up the child's process group, waits up to grace for the leader to
// exit, then kills what is left of the group and reaps the leader.
void EndProcessGroup(pid_t pid, std::chrono::milliseconds grace);

// For the server's own exit: ends the process groups of every command still
// running (hang-up, up to grace, then kill) without reaping them.
void EndAllProcessGroups(std::chrono::milliseconds grace);

}  // namespace orvane::ttyserver
