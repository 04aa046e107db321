#include <atomic>
#include <mutex>

#include "internal/redact/redact.h"

namespace orvane::redact {

namespace {

// Never destroyed, like the redactors below: what runs while the process
// exits (the tracing exporter's last flush, another static's destructor)
// may still redact, whatever the order of destruction.
struct Installed {
  std::mutex mu;  // guards redactor
  RedactorPtr redactor;
};
Installed& installed() {
  static Installed* a = new Installed;
  return *a;
}

std::atomic<uint64_t> redactions{0};

RedactorPtr builtin() {
  static const RedactorPtr* r = [] {
    auto made = Redactor::Make(Settings{});
    // The built-in patterns are fixed text; only a broken build gets here.
    if (!made) std::abort();
    return new RedactorPtr(*made);
  }();
  return *r;
}

}  // namespace

errors::Status Init(const std::vector<std::string>& environ) {
  auto settings = SettingsFromEnvironment(environ);
  if (!settings) return errors::Fail("redaction settings", settings.error());
  auto r = Redactor::Make(*settings);
  if (!r) return errors::Fail("redaction settings", r.error());
  Install(std::move(*r));
  return {};
}

void Install(RedactorPtr r) {
  std::lock_guard<std::mutex> lk(installed().mu);
  installed().redactor.swap(r);
}

RedactorPtr Active() {
  {
    std::lock_guard<std::mutex> lk(installed().mu);
    if (installed().redactor) return installed().redactor;
  }
  return builtin();
}

std::string Text(std::string_view text) { return Active()->Text(text); }
std::string JSON(std::string_view json) { return Active()->JSON(json); }

uint64_t Count() { return redactions.load(std::memory_order_relaxed); }
void AddCount(uint64_t n) {
  if (n) redactions.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace orvane::redact
