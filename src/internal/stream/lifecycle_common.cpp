#include "internal/stream/lifecycle_internal.h"
#include "internal/util/util.h"

namespace orvane::stream {
namespace {

// tmux answers at once; one that hangs must not hold a start or a stop.
constexpr std::chrono::seconds kTmuxTimeout{10};

}  // namespace

errors::Result<proc::Output> runTmux(const std::vector<std::string>& args,
                                     std::optional<std::vector<std::string>> env) {
  proc::Options o;
  o.argv = {"tmux"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.timeout = kTmuxTimeout;
  return proc::Run(o);
}

errors::Status runTmuxChecked(const std::vector<std::string>& args,
                              std::optional<std::vector<std::string>> env) {
  auto out = runTmux(args, std::move(env));
  if (!out) return tl::unexpected(out.error());
  if (out->Ok()) return {};
  if (out->timed_out) return errors::Fail("tmux timed out", errors::Kind::kTimeout);
  std::string msg = out->err;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = "tmux exited with status " + std::to_string(out->exit_code);
  return errors::Fail(msg);
}

std::string exactSession(const std::string& name) { return "=" + name; }

errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout) {
  httpc::Request req;
  req.method = "POST";
  req.url = util::ServerURL(host, "/api/lives/session-event");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = timeout;
  return httpc::Do(req);
}

}  // namespace orvane::stream
