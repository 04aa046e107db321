/*
 * Checks a bounded queue on one thread for order, limits and dropping, and with other threads for
 * blocking. TryPush refuses when full, Push waits, and PushDropOldest makes room by handing back
 * the oldest item. Close refuses new items but lets queued ones be popped before the end is
 * reported.
 */
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::queue {
namespace {

TEST(Queue, TryPushIsBoundedAndKeepsOrder) {
  Queue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 5);
}

TEST(Queue, PushDropOldestNeverWaitsAndCountsWhatItDrops) {
  Queue<int> q(3);
  EXPECT_EQ(q.PushDropOldest(1), std::nullopt);
  EXPECT_EQ(q.PushDropOldest(2), std::nullopt);
  EXPECT_EQ(q.PushDropOldest(3), std::nullopt);
  EXPECT_EQ(q.Dropped(), 0u);
  EXPECT_EQ(q.PushDropOldest(4), 1);
  EXPECT_EQ(q.PushDropOldest(5), 2);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(q.Pop(), 3);
  // Popping 3 left 4 and 5, so 6 takes the free place and nothing is dropped.
  EXPECT_EQ(q.PushDropOldest(6), std::nullopt);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Pop(), 6);
  // A closed queue takes nothing: the item itself is dropped.
  q.Close();
  EXPECT_EQ(q.PushDropOldest(7), 7);
  EXPECT_EQ(q.Dropped(), 3u);
  // With no room at all, the new item is itself the one handed back.
  Queue<int> none(0);
  EXPECT_EQ(none.PushDropOldest(8), 8);
  EXPECT_EQ(none.Size(), 0u);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(4);
  q.TryPush(1);
  q.Close();
  // Closing twice is allowed and changes nothing.
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
  int v;
  EXPECT_EQ(q.PopFor(v, std::chrono::milliseconds(1)), PopStatus::kClosed);
}

TEST(Queue, CloseWakesBlockedReaderAndWriter) {
  Queue<int> empty(1), full(1);
  full.TryPush(0);
  // Both start with values the calls must overwrite: 42 with nullopt, true with false.
  std::optional<int> got = 42;
  bool pushed = true;
  std::thread reader([&] { got = empty.Pop(); });
  std::thread writer([&] { pushed = full.Push(1); });
  // Gives both threads time to block before the queues close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  empty.Close();
  full.Close();
  reader.join();
  writer.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(pushed);
}

TEST(Queue, PopForTimesOut) {
  Queue<int> q(1);
  int v;
  EXPECT_EQ(q.PopFor(v, std::chrono::milliseconds(20)), PopStatus::kTimeout);
  q.TryPush(9);
  EXPECT_EQ(q.PopFor(v, std::chrono::milliseconds(20)), PopStatus::kItem);
  EXPECT_EQ(v, 9);
}

TEST(Queue, PushWaitsForRoom) {
  Queue<int> q(1);
  q.TryPush(1);
  std::thread writer([&] { EXPECT_TRUE(q.Push(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(q.Pop(), 1);
  writer.join();
  EXPECT_EQ(q.Pop(), 2);
}

}  // namespace
}  // namespace orvane::queue
