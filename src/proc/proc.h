// The process runner: argv in, exit status and output out. No shell is ever
// involved; a value placed into a shell command line is the caller's to quote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace orvane::proc {

struct Options {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  std::string dir;                // working directory; empty keeps ours
  // The child's whole environment as NAME=value; unset gives it the
  // configuration record's (ours, with what the server asked to set).
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> stdin_data;  // unset: the child reads /dev/null
  bool merge_output = false;              // stderr goes into out, as 2>&1 would
  // Killed with SIGKILL when it runs longer; unset waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  bool Ok() const { return exit_code == 0; }
};

// Runs to completion. An error means it could not be started; a child that
// fails is an Output with a non-zero exit_code.
errors::Result<Output> Run(const Options& opts);

// Runs and returns its trimmed standard output when it exits 0, else an error
// carrying its standard error.
errors::Result<std::string> Capture(const Options& opts);

struct StartOptions {
  std::vector<std::string> argv;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  // Keep our standard input, output and error (for a program that takes the
  // terminal); otherwise all three are /dev/null.
  bool inherit_stdio = false;
  // Start in a new process group (so a signal to ours does not reach it).
  bool new_process_group = false;
};

// Starts without waiting; the caller owns the child and must Wait for it or
// hand it to something that does.
errors::Result<pid_t> Start(const StartOptions& opts);

// A child that talks over pipes: we write its standard input and read its
// standard output (its standard error goes to /dev/null). Both ends are ours
// to close, close-on-exec, and the child is ours to Wait for.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};
// Starts opts.argv with pipes for its input and output; inherit_stdio is
// ignored.
errors::Result<Piped> StartPiped(const StartOptions& opts);

struct ExitStatus {
  int exit_code = -1;
  int signal = 0;
};
// Waits for a child started with Start.
errors::Result<ExitStatus> Wait(pid_t pid);

// The absolute path of name on PATH (or name itself when it holds a "/" and is
// executable).
errors::Result<std::string> LookPath(const std::string& name);

}  // namespace orvane::proc
