// Bodies of the control API's requests as its handlers read them: each
// decoder takes any text without fault, and the handlers that act on a body
// (start, image, tracing) answer with a status the API knows and hand the
// state machine only what the body said; the start's question carries its
// own verdict and a 200 for when it is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "internal/control/server_internal.h"
#include "jsonutil/jsonutil.h"

namespace control = orvane::control;
namespace types = orvane::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto start = control::decodeStartStream(body);
  auto stop = control::decodeStop(body);
  auto otel = control::decodeConfigureOTEL(body);
  // Text that is no JSON object (or null) decodes for none of them.
  auto j = orvane::jsonutil::Parse(body);
  const bool objectOrNull = j && (j->is_object() || j->is_null());
  if (!objectOrNull && (start || stop || otel)) std::abort();

  static types::SharedStatus status;
  int sent = 0;
  std::string caption;
  control::Listener l{
      status,
      [&](types::OrchestratorMsg msg) {
        ++sent;
        if (auto* m = std::get_if<types::ImageQueuedMsg>(&msg)) caption = m->Img.Caption;
      },
      [](control::OtelShutdownFunc, const std::string&, bool, const std::string&)
          -> orvane::errors::Result<control::OtelShutdownFunc> { return control::OtelShutdownFunc{}; },
      std::make_shared<control::OtelSlot>(),
      std::chrono::milliseconds(1000),
      std::chrono::milliseconds(1000),
      ""};
  control::Request r;
  r.body = body;

  auto q = control::AskStartStream(l, r);
  auto* asked = std::get_if<types::StartStreamRequestMsg>(&q.msg);
  if (!asked || asked->Answer != q.verdict || !q.verdict || q.accepted.status != 200 || sent != 0) std::abort();
  const bool share = start && start->shareProjectInfo;
  if (asked->ShareProjectInfo != share) std::abort();

  auto img = control::HandleImageQueued(l, r);
  if (img.status == 200) {
    auto decoded = types::Decode<types::PendingImage>(body);
    if (!decoded || sent != 1 || caption != decoded->Caption) std::abort();
  } else if (img.status != 400 || sent != 0) {
    std::abort();
  }

  auto o = control::HandleConfigureOTEL(l, r);
  if (o.status == 200) {
    if (!otel || otel->endpoint.empty() || !orvane::jsonutil::Parse(o.body)) std::abort();
  } else if (o.status != 400) {
    std::abort();
  }
  return 0;
}
