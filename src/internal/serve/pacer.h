// The pace at which a pane's output reaches the viewers of it on this server:
// one Pacer per pane that has viewers here, subscribed to the pane's topic
// once for all of them. It owns the pane's frame clock and flood state and
// the wait for a publisher's next read, which no other pane shares.
//
// - While the pane's publisher has more output waiting to be read, the
//   viewers' writes wait for it (up to kMaxWriteDelay): a busy pane then costs
//   each viewer one large write per run instead of one per frame. An idle
//   pane's output goes out as soon as it is read.
// - A pane printing more than kFloodBytes within kFrame (over 6 MB/s, far
//   faster than anyone reads) reaches its viewers as the screen it made, once
//   a frame, instead of as the bytes: a screen is a few kilobytes however
//   much scrolled through it, so a flood costs each viewer, and the server
//   sending to fifty of them, what a screen costs rather than what the pane
//   printed. The viewers of the pane share one drawing per frame. What they
//   see is the same; their scrollback misses the lines the flood pushed
//   through, as after any resynchronisation. The bytes come back with the
//   first frame that has less output than that.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/serve/hub.h"
#include "loop/timer.h"

namespace orvane::serve {

class Viewer;

class Pacer {
 public:
  // screen draws the pane as it is now ("screen" and its bytes).
  Pacer(boost::asio::io_context& ioc, Hub& hub, std::string topic, std::function<std::vector<Message>()> screen);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void Add(const std::shared_ptr<Viewer>& viewer);
  void Remove(const Viewer* viewer);
  bool Empty() const { return viewers_.empty(); }
  // Whether the pane's viewers take screens for now instead of its output.
  bool Flooded() const { return flooded_; }

  // The publisher is about to hand over output, and more waits behind it
  // (more) or not.
  void BeforeOutput(bool more);
  // The publisher handed it over: unless more waits, what its viewers were
  // given goes out now.
  void AfterOutput();

 private:
  void publish(const Message& m);
  void output(const Message& m);
  void flushHeld();
  void frame();
  std::vector<std::shared_ptr<Viewer>> live();

  Hub& hub_;
  SubscriptionID sub_ = 0;
  std::function<std::vector<Message>()> screen_;
  std::vector<std::weak_ptr<Viewer>> viewers_;

  // The wait for the publisher's next read.
  bool hold_ = false;
  std::vector<std::weak_ptr<Viewer>> held_;  // given output while holding
  std::chrono::steady_clock::time_point held_since_;

  // The frame clock.
  bool flooded_ = false;
  std::chrono::steady_clock::time_point frame_start_;
  size_t frame_bytes_ = 0;
  loop::Timer hold_timer_;
  loop::Timer frame_timer_;
};

// The pacers of this server's panes, made for a pane's first viewer here and
// gone with its last.
class Pacers {
 public:
  Pacers(boost::asio::io_context& ioc, Hub& hub) : ioc_(ioc), hub_(hub) {}
  Pacer& Join(const std::string& stream, const std::string& pane, const std::shared_ptr<Viewer>& viewer,
              std::function<std::vector<Message>()> screen);
  void Leave(const std::string& stream, const std::string& pane, const Viewer* viewer);
  Pacer* Find(const std::string& stream, const std::string& pane);

 private:
  boost::asio::io_context& ioc_;
  Hub& hub_;
  std::map<std::string, std::unique_ptr<Pacer>> pacers_;  // by pane topic
};

}  // namespace orvane::serve
