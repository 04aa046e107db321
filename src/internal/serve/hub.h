// Fan-out between publishers and the connections that follow them. Every
// message goes through a Hub by topic; the in-process hub below serves one
// server, and a hub on Redis pub/sub or NATS can take its place when viewers
// outgrow one machine. So nothing else may assume that this process holds
// every viewer of a stream: viewer counts are asked of the hub, and keyboard
// messages reach the publisher through it too.
//
// Sinks run on the publisher's thread (the event loop) and must never block:
// a connection's sink only queues the message for its own writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::serve {

// One whole WebSocket payload, shared by every receiver.
struct Message {
  bool binary = false;
  // A pane's terminal output: consecutive ones may reach a viewer as one
  // frame, since only the bytes' order matters to a terminal.
  bool output = false;
  std::shared_ptr<const std::string> data;
};

using Sink = std::function<void(const Message&)>;
using SubscriptionID = uint64_t;

class Hub {
 public:
  virtual ~Hub() = default;
  virtual void Publish(const std::string& topic, const Message& m) = 0;
  virtual SubscriptionID Subscribe(const std::string& topic, Sink sink) = 0;
  virtual void Unsubscribe(SubscriptionID id) = 0;
  // Subscribers of topic on every server that shares the hub.
  virtual int Count(const std::string& topic) const = 0;
};

std::unique_ptr<Hub> NewLocalHub();

Message TextMessage(std::string text);
Message BinaryMessage(std::string bytes);

// Topics. A pane's output and sizes; a stream's other news for its viewers
// (metadata, panes, end, viewer counts; one subscription per viewer, so its
// count is the stream's viewer count); a stream's chat room; the keyboard
// messages for the publisher of a pane.
std::string PaneTopic(std::string_view stream, std::string_view pane);
std::string StreamTopic(std::string_view stream);
std::string ChatTopic(std::string_view stream);
std::string KeysTopic(std::string_view stream, std::string_view pane);

}  // namespace orvane::serve
