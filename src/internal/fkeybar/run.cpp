/*
 * Installs the crash handling, picks a model from the parsed arguments and runs it in a termui
 * program until that ends. Fatal signals and uncaught exceptions meet in one exit path that
 * restores the terminal, writes the reason and a stack dump, and leaves with status 1. An error
 * returned by the program is no crash: it prints one line and gives status 1 by the normal return.
 */
#include "internal/fkeybar/run.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "internal/fkeybar/bar.h"
#include "internal/fkeybar/help.h"
#include "internal/fkeybar/info.h"
#include "internal/fkeybar/mode.h"
#include "termui/termui.h"

namespace orvane::fkeybar {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

void writeErr(const char* s) {
  ssize_t r = write(STDERR_FILENO, s, strlen(s));
  (void)r;
}

// Only async-signal-safe calls: this also runs inside a signal handler.
[[noreturn]] void panic(const char* what) {
  // Comes before the first write, so the report lands on the restored terminal and not on the
  // screen being drawn.
  termui::RestoreTerminal();
  writeErr("\n[fkeybar] PANIC: ");
  writeErr(what);
  writeErr("\n");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  writeErr("\n");
  // Skips exit handlers and static destructors, which may not run inside a signal handler.
  _exit(1);
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation violation (SIGSEGV)";
    case SIGBUS: return "bus error (SIGBUS)";
    case SIGFPE: return "floating-point exception (SIGFPE)";
    case SIGILL: return "illegal instruction (SIGILL)";
    case SIGABRT: return "aborted (SIGABRT)";
    default: return "fatal signal";
  }
}

void onCrashSignal(int sig) { panic(signalText(sig)); }

void onTerminate() {
  static char what[512] = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // Longer messages are cut to 511 bytes plus the terminator.
      std::snprintf(what, sizeof what, "%s", ex.what());
    } catch (...) {
      std::snprintf(what, sizeof what, "unknown exception");
    }
  }
  panic(what);
}

void installCrashHandler() {
  // The first backtrace loads the unwinder; do that now, not in a handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  // onTerminate ends the process itself, so an uncaught exception is reported with its own text
  // and does not go on to abort and SIGABRT.
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onCrashSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) sigaction(sig, &sa, nullptr);
}

template <class M>
int runScreen(M model) {
  termui::Program<M> program(std::move(model));
  auto result = program.Run();
  if (!result) {
    std::fprintf(stderr, "[fkeybar] error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  installCrashHandler();
  Mode mode = SelectMode(args);
  switch (mode.screen) {
    case Screen::kHelp:
      return runScreen(NewHelpModel(mode.streamID));
    case Screen::kInfo:
      return runScreen(NewInfoModel(mode.streamID));
    case Screen::kBar:
      break;
  }
  return runScreen(NewBarModel(mode.streamID));
}

}  // namespace orvane::fkeybar
