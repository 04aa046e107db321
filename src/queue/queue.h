// A bounded FIFO between threads with close, in the manner of a Go channel:
// writers offer without waiting (TryPush), push out the oldest item
// (PushDropOldest) or wait for room (Push); readers
// wait for an item; after Close readers drain what is left, then see the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane::queue {

enum class PopStatus { kItem, kTimeout, kClosed };

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends when there is room; false when full or closed. Never blocks.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    readable_.notify_one();
    return true;
  }

  // Appends without ever waiting: when full, the oldest item makes room.
  // Returns what was dropped for it (the oldest item, or v itself when the
  // queue is closed); Dropped counts them.
  std::optional<T> PushDropOldest(T v) {
    std::optional<T> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || capacity_ == 0) {
        dropped = std::move(v);
      } else {
        if (items_.size() >= capacity_) {
          dropped = std::move(items_.front());
          items_.pop_front();
        }
        items_.push_back(std::move(v));
      }
      if (dropped) ++dropped_;
    }
    readable_.notify_one();
    return dropped;
  }

  // Waits for room; false when the queue is (or becomes) closed.
  bool Push(T v) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      writable_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    readable_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lk(mu_);
    readable_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return takeLocked(lk);
  }

  // Waits at most d for an item.
  PopStatus PopFor(T& out, std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!readable_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); }))
      return PopStatus::kTimeout;
    auto v = takeLocked(lk);
    if (!v) return PopStatus::kClosed;
    out = std::move(*v);
    return PopStatus::kItem;
  }

  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> lk(mu_);
    return takeLocked(lk);
  }

  // Idempotent. Wakes every waiting reader and writer.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // How many items PushDropOldest has dropped.
  uint64_t Dropped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dropped_;
  }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    writable_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable readable_, writable_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> Make(size_t capacity) {
  return std::make_shared<Queue<T>>(capacity);
}

}  // namespace orvane::queue
