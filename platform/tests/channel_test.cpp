/*
 * Exercises the channel between threads: order, blocking at the limits, time-outs and the end of
 * either side. A receiver reports a disconnect only when every sender is gone and the queue is
 * empty; a sender fails once the receiver is gone. Tests that need a blocked sender start a thread
 * and sleep briefly before looking at it.
 */
#include "vossik/platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace vossik::platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenDisconnectsWhenLastSenderDrops) {
  auto [tx, rx] = bounded_channel<int>(4);
  // Copying a sender makes a second one that counts separately, so closing `tx` alone doesn't end
  // the channel.
  Sender<int> tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  tx.close();
  // One sender is still alive: nothing more queued means a time-out, not a disconnect.
  auto r1 = rx.recv_timeout(1ms);
  ASSERT_EQ(r1.status, RecvStatus::Message);
  EXPECT_EQ(*r1.value, 1);
  EXPECT_EQ(rx.recv_timeout(1ms).value.value(), 2);
  EXPECT_EQ(rx.recv_timeout(5ms).status, RecvStatus::Timeout);
  tx2.close();
  EXPECT_EQ(rx.recv_timeout(5ms).status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
}

TEST(Channel, QueuedMessagesAreDrainedBeforeDisconnect) {
  auto [tx, rx] = bounded_channel<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();
  for (int i = 0; i < 5; ++i) {
    auto r = rx.recv();
    ASSERT_EQ(r.status, RecvStatus::Message);
    EXPECT_EQ(*r.value, i);
  }
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
}

TEST(Channel, PastDeadlineStillReturnsAQueuedMessage) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.send(7));
  // The queue is looked at before the deadline, so a message already there is returned even when
  // the time has passed.
  auto r = rx.recv_until(std::chrono::steady_clock::now() - 1s);
  ASSERT_EQ(r.status, RecvStatus::Message);
  EXPECT_EQ(*r.value, 7);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).status, RecvStatus::Timeout);
}

TEST(Channel, ReceiveWaitsForItsDeadline) {
  auto [tx, rx] = bounded_channel<int>(2);
  auto start = std::chrono::steady_clock::now();
  auto r = rx.recv_timeout(60ms);
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  // Only the lower bound is checked, since a busy machine may wake the receiver later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(Channel, FullChannelBlocksSenderUntilReceiverTakes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  int v = 2;
  // The single slot is taken, so try_send returns at once where send would wait.
  EXPECT_FALSE(tx.try_send(v));
  std::atomic<bool> sent{false};
  // The init-capture gives the thread its own copy of the sender, and `mutable` lets the lambda
  // use it as non-const.
  std::thread producer([&, tx = tx]() mutable {
    sent = tx.send(2);
  });
  // Gives the producer time to reach its blocking send. If it is slower than this, the check below
  // still passes, so a slow machine can't fail the test.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "send must block while the channel is full";
  EXPECT_EQ(*rx.recv().value, 1);
  // Joining first makes sure the result of send has been stored before it is read.
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*rx.recv().value, 2);
}

// Weights bound the queue besides its count; a message too heavy for the
// bound alone still goes once the queue is empty, so no sender waits forever.
TEST(Channel, AWeightedChannelHoldsAtMostItsWeight) {
  // Each message weighs its own value. The count limit of 100 is never reached, so only the weight
  // limit of 10 is tested.
  auto [tx, rx] = weighted_channel<int>(100, 10, [](const int& v) { return static_cast<std::uint64_t>(v); });
  int six = 6, four = 4, one = 1, twelve = 12;
  ASSERT_TRUE(tx.try_send(six));
  ASSERT_TRUE(tx.try_send(four));
  EXPECT_FALSE(tx.try_send(one)) << "6 + 4 + 1 passes 10";
  EXPECT_EQ(rx.recv_timeout(1ms).value.value(), 6);
  // With 6 taken out, 4 remain and 4 + 1 fits, while 12 more would make 17.
  ASSERT_TRUE(tx.try_send(one));
  EXPECT_FALSE(tx.try_send(twelve));

  std::atomic<bool> sent{false};
  std::thread heavy([&, tx = tx]() mutable {
    sent = tx.send(12);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "the heavy message waits while the queue holds others";
  // Messages 4 and 1 were queued before 12, so they come out first, and only then is the queue
  // empty enough for it.
  EXPECT_EQ(rx.recv_timeout(1s).value.value(), 4);
  EXPECT_EQ(rx.recv_timeout(1s).value.value(), 1);
  EXPECT_EQ(rx.recv_timeout(1s).value.value(), 12) << "alone in the queue it goes";
  heavy.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, DroppingTheReceiverWakesBlockedSendersAndFailsLaterSends) {
  auto [tx, rx] = bounded_channel<int>(1);
  // Fills the only slot, so the three producers have to wait.
  ASSERT_TRUE(tx.send(1));
  std::vector<std::thread> producers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&failed, tx = tx]() mutable {
      if (!tx.send(5)) failed += 1;
    });
  }
  // A producer that starts later than this finds the receiver gone and fails as well, so the count
  // is 3 either way.
  std::this_thread::sleep_for(30ms);
  { auto gone = std::move(rx); }  // the receiver goes away while all three wait
  for (auto& t : producers) t.join();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_FALSE(tx.send(6));
}

TEST(Channel, ManyProducersLoseNothing) {
  // With 3 slots for four producers, senders keep running into a full queue, which tests the
  // waking of blocked senders.
  auto [tx, rx] = bounded_channel<int>(3);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      // Gives each message a distinct number from 0 to 1999: producer 2 sends 1007 at i = 7.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  // The loop below ends on a disconnect, which can't come while this sender is open; the
  // producers' copies go when their threads finish.
  tx.close();
  std::set<int> got;
  for (;;) {
    // The long time-out turns a lost wake-up into a failed check instead of a hang.
    auto r = rx.recv_timeout(5s);
    if (r.status != RecvStatus::Message) {
      EXPECT_EQ(r.status, RecvStatus::Disconnected);
      break;
    }
    // insert gives false for a number already seen, so this finds duplicates and the final size
    // finds losses.
    EXPECT_TRUE(got.insert(*r.value).second);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(Channel, EmptyAndSizeReflectTheQueue) {
  auto [tx, rx] = bounded_channel<int>(4);
  EXPECT_TRUE(rx.empty());
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(rx.empty());
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Message);
  // An empty queue reads as Timeout, not Disconnected, because `tx` is still open.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

}  // namespace
}  // namespace vossik::platform
