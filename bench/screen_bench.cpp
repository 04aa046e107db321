// What a pane's output costs the server's screen: a coloured build log (the
// output of a busy pane: status lines redrawn in place, colours every few
// words, warnings with their carets) fed in reads of 4 KiB, through the
// whole screen and through the input filter alone, whose share of the
// screen's time the filter's own figure shows.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "internal/serve/input_filter.h"
#include "internal/serve/screen.h"

namespace {

constexpr size_t kReadBytes = 4096;

const std::string& buildLog() {
  static const std::string log = [] {
    std::string out;
    const char* files[] = {"src/internal/serve/screen.cpp", "src/internal/relay/relay.cpp",
                           "tests/internal/serve/serve_test.cpp", "src/cmd/serve.cpp"};
    for (int i = 0; out.size() < (4u << 20); ++i) {
      const std::string f = files[i % 4];
      out += "\r\x1b[K[" + std::to_string(i % 173) + "/173] \x1b[32mBuilding CXX object " + f + ".o\x1b[0m";
      if (i % 7 == 0) {
        const std::string line = std::to_string(i % 400);
        out += "\r\n\x1b[1m/work/" + f + ":" + line +
               ":12: \x1b[0m\x1b[0;1;35mwarning: \x1b[0m\x1b[1munused variable 'count' "
               "[\x1b[0;1;35m-Wunused-variable\x1b[0m\x1b[1m]\x1b[0m\r\n";
        out += "  " + line + " |   const int \x1b[01;35m\x1b[Kcount\x1b[m\x1b[K = static_cast<int>(values.size());\r\n";
        out += "      |             \x1b[01;35m\x1b[K^~~~~\x1b[m\x1b[K\r\n";
      }
      if (i % 11 == 0)
        out += "\r\n\x1b[31mFAILED: \x1b[0msrc/internal/serve/CMakeFiles/orvane_serve.dir/app.cpp.o\r\n"
               "/usr/bin/c++ -I/work/src -O2 -g -std=c++20 -Wall -Wextra -Werror -o app.cpp.o -c app.cpp\r\n";
    }
    return out;
  }();
  return log;
}

template <typename Feed>
void feedLog(benchmark::State& state, Feed&& feed) {
  const std::string_view log = buildLog();
  for (auto _ : state)
    for (size_t i = 0; i < log.size(); i += kReadBytes) feed(log.substr(i, kReadBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}

void BM_ScreenFeed(benchmark::State& state) {
  orvane::serve::Screen screen(120, 40);
  feedLog(state, [&](std::string_view b) { screen.Feed(b); });
}
BENCHMARK(BM_ScreenFeed)->Unit(benchmark::kMillisecond);

void BM_InputFilter(benchmark::State& state) {
  size_t written = 0;
  orvane::serve::InputFilter filter([&](std::string_view b) { written += b.size(); });
  feedLog(state, [&](std::string_view b) { filter.Feed(b); });
  benchmark::DoNotOptimize(written);
}
BENCHMARK(BM_InputFilter)->Unit(benchmark::kMillisecond);

}  // namespace
