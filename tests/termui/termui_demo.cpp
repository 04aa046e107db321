// Shows the keys it got and the window size; "q" quits, "i" is ignored,
// "!" crashes (SIGSEGV), "a" aborts. Run by the pty tests.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "termui/termui.h"

namespace termui = orvane::termui;

struct Demo {
  using Msg = std::variant<termui::KeyMsg, termui::WindowSizeMsg>;
  std::vector<std::string> keys;
  int width = 0, height = 0;

  termui::Cmd<Msg> Init() { return {}; }
  termui::Cmd<Msg> Update(const Msg& msg) {
    if (auto* k = std::get_if<termui::KeyMsg>(&msg)) {
      if (k->Key == "q") return termui::Quit<Msg>();
      if (k->Key == "i") return {};
      if (k->Key == "!") raise(SIGSEGV);
      if (k->Key == "a") abort();
      keys.push_back(k->Key);
    } else if (auto* s = std::get_if<termui::WindowSizeMsg>(&msg)) {
      width = s->Width;
      height = s->Height;
    }
    return {};
  }
  std::string View() const {
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
    return "keys: " + joined + "\nsize: " + std::to_string(width) + "x" + std::to_string(height);
  }
};

// "!" raises SIGSEGV on purpose, to show that the terminal is restored when
// a crash ends the program. In an AddressSanitizer or ThreadSanitizer build,
// the runtime's own SIGSEGV handler is the one the program's handler hands the
// signal back to, and it reports that deliberate signal as a fault; without it
// the program dies of the signal as it does in any other build.
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

int main() {
  termui::Program<Demo> p(Demo{});
  auto r = p.Run();
  if (!r) {
    std::fprintf(stderr, "demo: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
