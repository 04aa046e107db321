/*
 * Delivers messages within the process: a publish calls the topic's sinks directly, in the order
 * they subscribed, before it returns. Two maps are kept in step, topic to sinks and subscription
 * id back to topic, so an id alone is enough to unsubscribe. The helpers at the end build messages
 * and the topic strings that publishers and subscribers must agree on.
 */
#include "internal/serve/hub.h"

#include <map>
#include <unordered_map>
#include <vector>

namespace orvane::serve {
namespace {

class LocalHub final : public Hub {
 public:
  void Publish(const std::string& topic, const Message& m) override {
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    // A sink may unsubscribe others (or itself) while we deliver: walk a copy.
    std::vector<std::shared_ptr<Sink>> sinks;
    sinks.reserve(it->second.size());
    for (const auto& [id, sink] : it->second) sinks.push_back(sink);
    // A sink unsubscribed earlier in this loop still gets this message: the copied pointer keeps
    // it alive.
    for (const auto& sink : sinks) (*sink)(m);
  }

  SubscriptionID Subscribe(const std::string& topic, Sink sink) override {
    // Ids start at 1 and are not reused, so unsubscribing 0 or an id already removed does nothing.
    const SubscriptionID id = ++next_;
    topics_[topic].emplace(id, std::make_shared<Sink>(std::move(sink)));
    owner_.emplace(id, topic);
    return id;
  }

  void Unsubscribe(SubscriptionID id) override {
    auto it = owner_.find(id);
    if (it == owner_.end()) return;
    auto t = topics_.find(it->second);
    if (t != topics_.end()) {
      t->second.erase(id);
      // Dropping the emptied topic keeps the map from growing with each stream and pane that comes
      // and goes.
      if (t->second.empty()) topics_.erase(t);
    }
    owner_.erase(it);
  }

  int Count(const std::string& topic) const override {
    auto it = topics_.find(topic);
    return it == topics_.end() ? 0 : static_cast<int>(it->second.size());
  }

 private:
  // Used only on the event loop's thread: no lock.
  std::unordered_map<std::string, std::map<SubscriptionID, std::shared_ptr<Sink>>> topics_;
  std::unordered_map<SubscriptionID, std::string> owner_;
  SubscriptionID next_ = 0;
};

}  // namespace

std::unique_ptr<Hub> NewLocalHub() { return std::make_unique<LocalHub>(); }

Message TextMessage(std::string text) {
  return {.binary = false, .data = std::make_shared<const std::string>(std::move(text))};
}
// Leaves output false; a caller whose bytes may be merged with their neighbours must set it.
Message BinaryMessage(std::string bytes) {
  return {.binary = true, .data = std::make_shared<const std::string>(std::move(bytes))};
}

std::string PaneTopic(std::string_view stream, std::string_view pane) {
  return "pane:" + std::string(stream) + ":" + std::string(pane);
}
std::string StreamTopic(std::string_view stream) { return "stream:" + std::string(stream); }
std::string ChatTopic(std::string_view stream) { return "chat:" + std::string(stream); }
std::string KeysTopic(std::string_view stream, std::string_view pane) {
  return "keys:" + std::string(stream) + ":" + std::string(pane);
}

}  // namespace orvane::serve
