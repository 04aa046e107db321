// What a span costs the thread that starts and ends it. The collector here
// accepts connections and never answers, so the export thread sits in a
// request for its whole time limit: the span cost must not notice (the queue
// fills, later spans are dropped, nothing waits).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tracing/otlp.h"
#include "tracing/tracing.h"

namespace {

using namespace std::chrono_literals;
using namespace orvane::tracing;

constexpr std::chrono::milliseconds kRequestTimeout{1000};

// A listening socket nobody accepts on: connections complete in the backlog
// and requests go unanswered.
struct StalledCollector {
  int fd = -1;
  int port = 0;
  StalledCollector() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port = ntohs(a.sin_port);
  }
  ~StalledCollector() { close(fd); }
};

std::shared_ptr<TracerProvider> stalledProvider(const StalledCollector& c) {
  OtlpConfig cfg{.url = "http://127.0.0.1:" + std::to_string(c.port) + "/v1/traces", .timeout = kRequestTimeout};
  Resource res = MergeResources(DefaultResource(), {{{"service.name", std::string("bench")}}, ""});
  return std::make_shared<TracerProvider>(res, std::make_unique<OtlpHttpExporter>(cfg));
}

void BM_SpanNoop(benchmark::State& state) {
  Tracer t = TracerProvider().GetTracer("orvane-cli");
  for (auto _ : state) {
    Span s = t.Start("orvane.hook", {.attributes = {{"hook.type", "stop"}}});
    s.End();
  }
}
BENCHMARK(BM_SpanNoop);

// One provider for every run and thread; it is shut down at exit.
TracerProvider& stalled() {
  static StalledCollector collector;
  static std::shared_ptr<TracerProvider> provider = stalledProvider(collector);
  return *provider;
}

void BM_SpanStalledCollector(benchmark::State& state) {
  Tracer t = stalled().GetTracer("orvane-cli");
  for (auto _ : state) {
    Span s = t.Start("orvane.hook.metadata_post",
                     {.attributes = {{"stream.id", "bench-stream"}, {"server.host", "localhost:8080"}}});
    s.SetAttribute("http.status_code", 200);
    s.End();
  }
  if (state.thread_index() == 0) state.counters["dropped.total"] = static_cast<double>(stalled().Dropped());
}
BENCHMARK(BM_SpanStalledCollector)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
