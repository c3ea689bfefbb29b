/*
 * Exercises a bounded queue made by make_bounded_queue from a capacity and a reserve, which hands
 * back a sender and a receiver. Each test fills, drains or drops one end and checks the outcome
 * enums: puts give back any refused item in `returned`, and receive_for reports an item, a timeout
 * or closure. Moving an end into a block-scoped variable destroys it at the brace, which closes
 * the queue for the other end. Threaded tests show puts that wait, wake on room or on closure, and
 * keep each sender's order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "work_queue/bounded_queue.h"

namespace kiv::work_queue {
namespace {

using namespace std::chrono_literals;

// Move-only, as the items of the queue's users are.
struct Item {
  std::uint64_t sequence = 0;
  // The unique_ptr makes Item move-only; most tests leave it null so only the sequence is
  // compared.
  std::unique_ptr<std::string> payload;
};

Item item(std::uint64_t sequence) { return {sequence, nullptr}; }

std::uint64_t sequence_of(const Item& item) { return item.sequence; }

// Polls for up to 10 s, for a loaded machine.
template <typename Predicate>
bool eventually(Predicate predicate) {
  // The predicate is checked before the deadline is, so a condition already true passes at once;
  // between checks it sleeps 1 ms.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Capacity 1024 and no reserve: items 0–1023 are accepted and item 1024 comes back whole. One
// receive frees one slot, so 1025 is accepted and 1026 is full again.
TEST(WorkQueue, HoldsExactly1024ItemsAndGivesTheRefusedOneBack) {
  auto [sender, receiver] = make_bounded_queue<Item>(1024, 0);
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(sender.try_put(item(i)).outcome, PutOutcome::accepted);
  auto refused = sender.try_put(item(1024));
  EXPECT_EQ(refused.outcome, PutOutcome::full);
  ASSERT_TRUE(refused.returned);
  EXPECT_EQ(sequence_of(*refused.returned), 1024u);

  auto first = receiver.receive_for(50ms);
  ASSERT_EQ(first.outcome, ReceiveOutcome::item);
  EXPECT_EQ(sequence_of(*first.item), 0u);
  EXPECT_EQ(sender.try_put(item(1025)).outcome, PutOutcome::accepted);
  EXPECT_EQ(sender.try_put(item(1026)).outcome, PutOutcome::full);
}

TEST(WorkQueue, PutsReportClosedOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_bounded_queue<Item>(1024, 0);
  { auto gone = std::move(receiver); }
  // With the receiver gone the waiting put returns closed at once rather than blocking, and the
  // item comes back with its payload intact.
  auto waiting = sender.put(Item{7, std::make_unique<std::string>("/tmp/a.mcap")});
  EXPECT_EQ(waiting.outcome, PutOutcome::closed);
  ASSERT_TRUE(waiting.returned);
  EXPECT_EQ(*waiting.returned->payload, "/tmp/a.mcap");
  EXPECT_EQ(sender.try_put(item(0)).outcome, PutOutcome::closed);
}

TEST(WorkQueue, ReceiverDrainsInOrderAfterTheSenderIsGone) {
  auto [sender, receiver] = make_bounded_queue<Item>(1024, 0);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(sender.put(item(i)).outcome, PutOutcome::accepted);
  { auto gone = std::move(sender); }
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto received = receiver.receive_for(50ms);
    ASSERT_EQ(received.outcome, ReceiveOutcome::item);
    EXPECT_EQ(sequence_of(*received.item), i);
  }
  // Items 0, 1 and 2 were queued before the sender went and still come out in order; only then is
  // closed reported, well inside the 10 s limit.
  const auto start = std::chrono::steady_clock::now();
  auto closed = receiver.receive_for(10s);
  EXPECT_EQ(closed.outcome, ReceiveOutcome::closed);
  EXPECT_FALSE(closed.item);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // closed at once, not after the limit
}

TEST(WorkQueue, ReceiveTimesOutOnAnOpenEmptyQueue) {
  auto [sender, receiver] = make_bounded_queue<Item>(1024, 0);
  // Blocking when idle, and polling right after an item: both keep the limit.
  for (bool just_received : {false, true}) {
    if (just_received) {
      ASSERT_EQ(sender.try_put(item(0)).outcome, PutOutcome::accepted);
      ASSERT_EQ(receiver.receive_for(50ms).outcome, ReceiveOutcome::item);
    }
    const auto start = std::chrono::steady_clock::now();
    auto received = receiver.receive_for(50ms);
    EXPECT_EQ(received.outcome, ReceiveOutcome::timed_out);
    EXPECT_FALSE(received.item);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
}

TEST(WorkQueue, WaitingPutWaitsForRoomAndEndsWhenTheReceiverGoes) {
  auto [sender, receiver] = make_bounded_queue<Item>(2, 0);
  ASSERT_EQ(sender.try_put(item(0)).outcome, PutOutcome::accepted);
  ASSERT_EQ(sender.try_put(item(1)).outcome, PutOutcome::accepted);
  std::atomic<int> outcome{-1};
  // The outcome is stored as an int, and -1 means put has not returned yet; the 50 ms sleep then
  // shows it is waiting on the full queue.
  std::thread blocked([&, &sender = sender] { outcome = static_cast<int>(sender.put(item(2)).outcome); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outcome.load(), -1);
  ASSERT_EQ(receiver.receive_for(50ms).outcome, ReceiveOutcome::item);
  EXPECT_TRUE(eventually([&] { return outcome.load() == static_cast<int>(PutOutcome::accepted); }));
  blocked.join();

  // Full again: a waiting put now ends as closed when the receiver is dropped.
  std::optional<Receiver<Item>> owned(std::move(receiver));
  outcome = -1;
  std::thread closing([&, &sender = sender] { outcome = static_cast<int>(sender.put(item(3)).outcome); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outcome.load(), -1);
  owned.reset();
  EXPECT_TRUE(eventually([&] { return outcome.load() == static_cast<int>(PutOutcome::closed); }));
  closing.join();
}

// The reserve: room that neither put nor try_put can take, for items that
// must never wait; they keep their place in the order.
TEST(WorkQueue, ReservedPutsNeverWaitAndKeepTheirPlace) {
  // Capacity 2, reserve 2: reserved item 0 and item 1 fill the capacity, so try_put fails. Items 2
  // and 3 take the reserve and a fifth is refused, yet all four come out in put order 0–3.
  auto [sender, receiver] = make_bounded_queue<Item>(2, 2);
  ASSERT_EQ(sender.put_reserved(item(0)).outcome, PutOutcome::accepted);
  ASSERT_EQ(sender.try_put(item(1)).outcome, PutOutcome::accepted);
  EXPECT_EQ(sender.try_put(item(9)).outcome, PutOutcome::full);  // the capacity counts every item
  ASSERT_EQ(sender.put_reserved(item(2)).outcome, PutOutcome::accepted);
  ASSERT_EQ(sender.put_reserved(item(3)).outcome, PutOutcome::accepted);
  auto refused = sender.put_reserved(item(9));
  ASSERT_EQ(refused.outcome, PutOutcome::full);  // capacity and reserve both taken
  EXPECT_EQ(sequence_of(*refused.returned), 9u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto received = receiver.receive_for(50ms);
    ASSERT_EQ(received.outcome, ReceiveOutcome::item);
    EXPECT_EQ(sequence_of(*received.item), i);
  }
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.put_reserved(item(5)).outcome, PutOutcome::closed);
}

TEST(WorkQueue, ItemsLeftBehindAreFreedWithTheReceiver) {
  // Shared pointers show ownership: a use count of 2 means the queue holds a copy, and 1 after the
  // receiver goes means that queued copy was destroyed.
  auto [sender, receiver] = make_bounded_queue<std::shared_ptr<int>>(4, 0);
  auto value = std::make_shared<int>(7);
  ASSERT_EQ(sender.try_put(value).outcome, PutOutcome::accepted);
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(WorkQueue, ConcurrentPutsKeepEachSendersOrder) {
  auto [sender, receiver] = make_bounded_queue<Item>(16, 0);
  // 3 threads put 2000 items each through only 16 slots, so puts often wait or are refused.
  constexpr std::uint64_t kThreads = 3, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, &sender = sender] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        // Alternate both puts; a refused try_put is retried with the returned item.
        Item next_item = item(t * kPerThread + i);
        if (i % 2 == 0) {
          ASSERT_EQ(sender.put(std::move(next_item)).outcome, PutOutcome::accepted);
          continue;
        }
        // A refused try_put hands the item back in `returned`, and the loop moves it into the next
        // try; full is the only refusal allowed.
        for (auto put = sender.try_put(std::move(next_item)); put.outcome != PutOutcome::accepted;
             put = sender.try_put(std::move(*put.returned))) {
          ASSERT_EQ(put.outcome, PutOutcome::full);
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::uint64_t> next(kThreads, 0);
  for (std::uint64_t received = 0; received < kThreads * kPerThread;) {
    auto item = receiver.receive_for(50ms);
    if (item.outcome == ReceiveOutcome::timed_out) continue;
    ASSERT_EQ(item.outcome, ReceiveOutcome::item);
    const std::uint64_t sequence = sequence_of(*item.item);
    // Sequence / 2000 gives the thread and sequence % 2000 its index; for example 2005 is thread
    // 1's item 5, and it must equal next[1].
    EXPECT_EQ(sequence % kPerThread, next[sequence / kPerThread]++);
    ++received;
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace kiv::work_queue
