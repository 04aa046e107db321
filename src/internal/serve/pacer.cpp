#include "internal/serve/pacer.h"

#include "internal/serve/viewer.h"

namespace orvane::serve {
namespace {

constexpr auto kMaxWriteDelay = std::chrono::milliseconds(5);
constexpr auto kFrame = std::chrono::milliseconds(20);
constexpr size_t kFloodBytes = 128 << 10;

}  // namespace

Pacer::Pacer(boost::asio::io_context& ioc, Hub& hub, std::string topic,
             std::function<std::vector<Message>()> screen)
    : hub_(hub), screen_(std::move(screen)), hold_timer_(ioc), frame_timer_(ioc) {
  sub_ = hub_.Subscribe(topic, [this](const Message& m) { publish(m); });
}

Pacer::~Pacer() { hub_.Unsubscribe(sub_); }

void Pacer::Add(const std::shared_ptr<Viewer>& viewer) { viewers_.push_back(viewer); }

void Pacer::Remove(const Viewer* viewer) {
  std::erase_if(viewers_, [&](const std::weak_ptr<Viewer>& w) {
    auto v = w.lock();
    return !v || v.get() == viewer;
  });
}

std::vector<std::shared_ptr<Viewer>> Pacer::live() {
  std::vector<std::shared_ptr<Viewer>> out;
  out.reserve(viewers_.size());
  for (const auto& w : viewers_)
    if (auto v = w.lock()) out.push_back(std::move(v));
  return out;
}

void Pacer::BeforeOutput(bool more) {
  hold_ = more && (held_.empty() || std::chrono::steady_clock::now() - held_since_ < kMaxWriteDelay);
}

void Pacer::AfterOutput() {
  if (!hold_) flushHeld();
  hold_ = false;
}

void Pacer::flushHeld() {
  std::vector<std::weak_ptr<Viewer>> due;
  due.swap(held_);
  for (auto& w : due)
    if (auto v = w.lock()) {
      v->held = false;
      v->Flush();
    }
}

void Pacer::publish(const Message& m) {
  if (m.output) return output(m);
  for (auto& v : live()) v->Send(m);
}

void Pacer::output(const Message& m) {
  const size_t size = m.data ? m.data->size() : 0;
  if (flooded_) {
    frame_bytes_ += size;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - frame_start_ >= kFrame) {
    frame_start_ = now;
    frame_bytes_ = 0;
  }
  frame_bytes_ += size;
  if (frame_bytes_ >= kFloodBytes) {
    // This output and what waits unsent are in the next screen.
    flooded_ = true;
    frame_bytes_ = 0;
    for (auto& v : live()) v->DropUnsentOutput();
    frame_timer_.After(kFrame, [this] { frame(); });
    return;
  }
  for (auto& v : live()) {
    if (!v->Output(m, hold_) || v->held) continue;
    v->held = true;
    if (held_.empty()) {
      held_since_ = now;
      // Ends the wait even when no read of the publisher comes (the rest of
      // its next frame held up on the way).
      hold_timer_.After(kMaxWriteDelay, [this] { flushHeld(); });
    }
    held_.push_back(v);
  }
}

// The frame clock's tick while flooded: the screen as it is now, and the
// bytes again when the last frame's output was below the limit.
void Pacer::frame() {
  const bool calm = frame_bytes_ < kFloodBytes;
  flooded_ = !calm;
  frame_bytes_ = 0;
  frame_start_ = std::chrono::steady_clock::now();
  const std::vector<Message> screen = screen_();
  for (auto& v : live()) v->Screen(screen);
  if (!flooded_) return;
  frame_timer_.After(kFrame, [this] { frame(); });
}

Pacer& Pacers::Join(const std::string& stream, const std::string& pane, const std::shared_ptr<Viewer>& viewer,
                    std::function<std::vector<Message>()> screen) {
  auto& p = pacers_[PaneTopic(stream, pane)];
  if (!p) p = std::make_unique<Pacer>(ioc_, hub_, PaneTopic(stream, pane), std::move(screen));
  p->Add(viewer);
  return *p;
}

void Pacers::Leave(const std::string& stream, const std::string& pane, const Viewer* viewer) {
  auto it = pacers_.find(PaneTopic(stream, pane));
  if (it == pacers_.end()) return;
  it->second->Remove(viewer);
  if (!it->second->Empty()) return;
  // Later, not now: the last viewer may leave from inside the pacer's own
  // delivery (a write that failed), which must not end under it.
  loop::Soon(ioc_, [this, topic = it->first] {
    auto again = pacers_.find(topic);
    if (again != pacers_.end() && again->second->Empty()) pacers_.erase(again);
  });
}

Pacer* Pacers::Find(const std::string& stream, const std::string& pane) {
  auto it = pacers_.find(PaneTopic(stream, pane));
  return it == pacers_.end() ? nullptr : it->second.get();
}

}  // namespace orvane::serve
