/*
 * Exercises broadcast, bounded, unbounded, oneshot and direct channels through their sender and
 * receiver handles. Queued channels hold values until a receiver takes them, singly or in batches,
 * while direct senders call a consumer on the sending thread. A receive reports a RecvStatus that
 * tells a value from an empty queue, a time-out, a cancellation, a lag or the end, and buffered
 * values come out before Closed. Hooks armed through when_ready or when_room are told once per
 * arming. The racing tests repeat many rounds so that the two sides meet in different orders.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

// A hook that counts how often the channel told it.
struct Told final : ChannelHook {
  // Atomic because the racing tests have it raised on another thread while the test thread polls
  // it.
  std::atomic<int> times{0};
  void on_ready() noexcept override { ++times; }
};

TEST(BroadcastChannel, LaggingReceiverIsToldHowManyItMissedThenGetsTheNewest) {
  BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  // Room for two values and five sends: 1, 2 and 3 are pushed out, which makes the lag 5 - 2 = 3.
  // The 1u is the number of receivers reached, not the number of values held.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 1u);

  auto r = rx.recv(deadline_after(1s));
  // The lag is a result of its own without a value; after it the receiver stands at the oldest
  // value still held, here 4.
  ASSERT_EQ(r.status, RecvStatus::Lagged);
  EXPECT_EQ(r.lagged, 3u);
  auto a = rx.recv(deadline_after(1s));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 4);
  auto b = rx.recv(deadline_after(1s));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 5);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(BroadcastChannel, EveryReceiverSeesEveryEventAndNewOnesSeeNoPast) {
  BroadcastSender<std::string> tx(8);
  auto first = tx.subscribe();
  tx.send("old");
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("new"), 2u);

  EXPECT_EQ(*first.recv(), "old");
  EXPECT_EQ(*first.recv(), "new");
  auto r = late.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "new");
  EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);

  // `late` has read everything, yet "new" could still be in the buffer of 8; a fresh subscription
  // must not replay it.
  auto again = late.resubscribe();
  EXPECT_EQ(again.try_recv().status, RecvStatus::Empty);
}

TEST(BroadcastChannel, SendWithoutReceiverDropsTheEvent) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  {
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(2), 0u);
  // This receiver joins after both sends, so an Empty here shows that neither value was kept for a
  // later subscriber.
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(BroadcastChannel, ClosedOnceEverySenderIsGoneAndBufferIsRead) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  // The copy counts as a sender too. Dropping the first one leaves the channel open, so after the
  // buffered 7 the receive times out instead of reporting Closed.
  auto tx2 = std::make_unique<BroadcastSender<int>>(*tx);
  tx->send(7);
  tx.reset();
  EXPECT_EQ(rx.recv(deadline_after(20ms)).status, RecvStatus::Value);
  EXPECT_EQ(rx.recv(deadline_after(20ms)).status, RecvStatus::Timeout);
  // A blocked receiver wakes when the last sender goes.
  auto waiter = spawn([&] { return rx.recv(deadline_after(30s)).status; });
  std::this_thread::sleep_for(20ms);
  tx2.reset();
  EXPECT_EQ(waiter.join(), RecvStatus::Closed);
}

TEST(BoundedChannel, SendWaitsForRoomUntilAReceive) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(tx.try_send(2), Sender<int>::TrySend::Full);

  std::atomic<bool> sent{false};
  // The thread gets its own copy of the sender, while `sent` is shared by reference and is set
  // after send() returns.
  auto sender = spawn([&, tx = tx] {
    bool ok = tx.send(2);
    sent = true;
    return ok;
  });
  // A slow thread cannot break the next check, because `sent` stays false until the receive below
  // makes room, whether or not the send has begun.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load()) << "send must wait while the channel is full";
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_TRUE(sender.join());
  EXPECT_EQ(*rx.recv(), 2);
}

TEST(BoundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // A sender blocked on a full channel is released by the receiver's drop.
  auto blocked = spawn([tx = tx] { return tx.send(2); });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  // The answer is the same if the thread had not reached send() before the drop: value 2 is
  // refused either way.
  EXPECT_FALSE(blocked.join());
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4), Sender<int>::TrySend::Closed);
}

TEST(BoundedChannel, ClosesWhenTheLastSenderIsGoneAfterBufferedValues) {
  auto [tx, rx] = channel<int>(4);
  // A second sender, so that giving up `tx` does not end the channel. Moving a handle into a local
  // inside its own braces destroys it there, whereas the bindings themselves live until the test
  // ends.
  auto tx2 = tx;
  tx.send(1);
  { auto drop = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(rx.recv(deadline_after(20ms)).status, RecvStatus::Timeout);
  tx2.send(2);
  { auto drop = std::move(tx2); }
  EXPECT_EQ(*rx.recv(), 2);
  // No deadline is given, so this returns because the end is recognised; otherwise the test would
  // hang here.
  EXPECT_EQ(rx.recv().has_value(), false);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(BoundedChannel, ReceiverCloseRefusesSendsAndEndsAfterTheBuffer) {
  auto [tx, rx] = channel<int>(4);
  tx.send(1);
  // close() refuses new values but keeps the buffered one, which is still handed out before the
  // receiver reports the end.
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(*rx.recv(), 1);
  // The sender is still alive, yet a closed receiver must not wait for ever.
  EXPECT_EQ(rx.recv(deadline_after(5s)).status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(UnboundedChannel, TryRecvReportsEmptyThenClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  // With no room limit, a thousand sends succeed on the thread that will later receive, where a
  // bounded channel would block it once full.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 1000; ++i) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Value);
    ASSERT_EQ(*r, i);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(DirectSender, ValuesRunOnTheSendingThreadOneAtATimeWithTheToken) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  std::vector<const CancellationToken*> tokens;
  // The vectors have no lock and rely on the sender letting one thread at a time into the
  // consumer. fetch_add returns the previous count, so anything but 0 means another thread was
  // inside.
  auto tx = direct_sender<int>([&](int&& v, const CancellationToken* token) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    seen.push_back(v);
    threads.push_back(std::this_thread::get_id());
    tokens.push_back(token);
    inside.fetch_sub(1);
  });
  CancellationToken token;
  EXPECT_TRUE(tx.send(1, &token));
  EXPECT_EQ(tx.try_send(2), Sender<int>::TrySend::Ok);
  EXPECT_FALSE(tx.is_closed());
  ASSERT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  // The consumer sees the very pointer given to send(), not a copy of the token; try_send(2) was
  // given none, so it passes null.
  EXPECT_EQ(tokens[0], &token);
  EXPECT_EQ(tokens[1], nullptr);

  // Copies share the consumer; senders on several threads wait for one another.
  std::vector<std::thread> senders;
  // Each value carries its thread: t = 2 and i = 7 give 307, and 307 / 100 = 3 = t + 1. This works
  // while i stays below 100.
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([tx, t] {
      for (int i = 0; i < 50; ++i) tx.send(100 * (t + 1) + i);
    });
  for (auto& t : senders) t.join();
  EXPECT_FALSE(overlapped);
  // The two values sent above plus 4 * 50 from the threads.
  ASSERT_EQ(seen.size(), 202u);
  // Each thread's values keep their order.
  for (int t = 0; t < 4; ++t) {
    // The earlier values 1 and 2 divide to 0 and so match no thread. The threads may interleave
    // freely; what must rise is the sequence within one thread.
    int last = -1;
    for (int v : seen)
      if (v / 100 == t + 1) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

// A direct broadcast hands each value to its consumer on the sending thread,
// from several threads at once, and never keeps one.
TEST(DirectBroadcast, ValuesGoToTheConsumerOnTheSendingThread) {
  std::mutex mu;
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  // Calls are not serialised here as they are for direct_sender, so the consumer has to lock its
  // vectors itself.
  auto tx = BroadcastSender<int>::direct([&](int&& v) {
    std::lock_guard lk(mu);
    seen.push_back(v);
    threads.push_back(std::this_thread::get_id());
  });
  // The consumer counts as one receiver although nobody subscribed.
  EXPECT_EQ(tx.send(1), 1u);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([tx, t] {
      for (int i = 0; i < 25; ++i) tx.send(100 * (t + 1) + i);
    });
  for (auto& t : senders) t.join();
  // One value from the test thread plus 4 * 25 from the others.
  EXPECT_EQ(seen.size(), 101u);
}

// Returns n consecutive values: iota_values(2, 2) gives {2, 3}, and n = 0 an empty vector.
std::vector<int> iota_values(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Waits until a sender on another thread has filled the channel's room: all
// it sends from then on waits for room, whatever the test does next. Call it
// in ASSERT_NO_FATAL_FAILURE.
template <typename T>
void wait_until_full(const Sender<T>& tx) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!tx.full()) {
    // A failed ASSERT returns from this helper alone, which is why callers need the wrapper:
    // without it they would carry on with a channel that never filled.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sender never filled the room";
    std::this_thread::sleep_for(1ms);
  }
}

TEST(BatchChannel, SendAllFillsTheRoomThenWaitsAndKeepsTheOrder) {
  auto [tx, rx] = channel<int>(3);
  auto sender = spawn([tx = tx] {
    auto values = iota_values(0, 10);
    return tx.send_all(values);
  });
  ASSERT_NO_FATAL_FAILURE(wait_until_full(tx));
  std::vector<int> got;
  // Only the room was filled while nobody received.
  ASSERT_EQ(rx.try_recv_all(got), RecvStatus::Value);
  EXPECT_EQ(got, iota_values(0, 3));
  while (got.size() < 10) ASSERT_EQ(rx.recv_all(got, deadline_after(10s)), RecvStatus::Value);
  // recv_all appends whatever is there, so the batches in the loop may be of different sizes and
  // the order is still checked across all of them.
  EXPECT_EQ(got, iota_values(0, 10));
  // send_all counts every value it put in, including those that had to wait for room, and returns
  // after the last.
  EXPECT_EQ(sender.join(), 10u);

  // Unbounded: one batch, all at once; `max` takes part of what waits.
  auto [utx, urx] = unbounded_channel<int>();
  auto values = iota_values(0, 1000);
  EXPECT_EQ(utx.send_all(values), 1000u);
  std::vector<int> part;
  ASSERT_EQ(urx.recv_all(part, std::nullopt, nullptr, 400), RecvStatus::Value);
  EXPECT_EQ(part, iota_values(0, 400));
  part.push_back(-1);  // taken values are appended
  ASSERT_EQ(urx.try_recv_all(part), RecvStatus::Value);
  // 400 values from the first take, the marker -1, then the remaining 600: 400 + 1 + 600 = 1001.
  // The marker sits at index 400 and value 400 follows at 401.
  ASSERT_EQ(part.size(), 1001u);
  EXPECT_EQ(part[400], -1);
  EXPECT_EQ(part[401], 400);
  EXPECT_EQ(part.back(), 999);
  EXPECT_EQ(urx.try_recv_all(part), RecvStatus::Empty);
}

TEST(BatchChannel, SendAllStopsWhenTheReceiverGoesClosesOrTheTokenFires) {
  {  // a sender waiting for room is released by the receiver's drop
    auto [tx, rx] = channel<int>(2);
    auto sender = spawn([tx = tx] {
      auto values = iota_values(0, 5);
      return tx.send_all(values);
    });
    ASSERT_NO_FATAL_FAILURE(wait_until_full(tx));
    { auto gone = std::move(rx); }
    // Two of the five values had gone in before the receiver went, and the count reports that part
    // instead of a plain failure.
    EXPECT_EQ(sender.join(), 2u);
    auto more = iota_values(0, 2);
    EXPECT_EQ(tx.send_all(more), 0u);
  }
  {  // a closed receiver takes nothing more, yet hands out what it holds
    auto [tx, rx] = channel<int>(4);
    auto first = iota_values(0, 2);
    EXPECT_EQ(tx.send_all(first), 2u);
    rx.close();
    auto second = iota_values(2, 2);
    EXPECT_EQ(tx.send_all(second), 0u);
    std::vector<int> got;
    EXPECT_EQ(rx.recv_all(got, deadline_after(5s)), RecvStatus::Value);
    EXPECT_EQ(got, iota_values(0, 2));
    EXPECT_EQ(rx.recv_all(got, deadline_after(5s)), RecvStatus::Closed);
  }
  {  // a sender waiting for room gives up on its token with what it sent
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    // The thread passes a pointer to its own captured copy of the token, which the cancel() below
    // reaches through the shared state.
    auto sender = spawn([tx = tx, token] {
      auto values = iota_values(0, 3);
      return tx.send_all(values, &token);
    });
    ASSERT_NO_FATAL_FAILURE(wait_until_full(tx));
    token.cancel();
    EXPECT_EQ(sender.join(), 1u);
    std::vector<int> got;
    EXPECT_EQ(rx.try_recv_all(got), RecvStatus::Value);
    EXPECT_EQ(got, iota_values(0, 1));
  }
}

TEST(BatchChannel, RecvAllWaitsTimesOutIsCancelledAndEndsAfterTheBuffer) {
  auto [tx, rx] = channel<int>(8);
  std::vector<int> got;
  EXPECT_EQ(rx.recv_all(got, deadline_after(20ms)), RecvStatus::Timeout);
  CancellationToken token;
  // The receiver is borrowed by reference, so the test must join this thread before it uses `rx`
  // again.
  auto waiter = spawn([&rx = rx, token] {
    std::vector<int> out;
    return rx.recv_all(out, std::nullopt, &token);
  });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  EXPECT_EQ(waiter.join(), RecvStatus::Cancelled);
  // A waiting receive wakes for a single send.
  auto reader = spawn([&rx = rx] {
    std::vector<int> out;
    rx.recv_all(out, deadline_after(10s));
    return out;
  });
  std::this_thread::sleep_for(20ms);
  tx.send(7);
  EXPECT_EQ(reader.join(), (std::vector<int>{7}));
  tx.send(8);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_all(got), RecvStatus::Value);
  // The time-out at the start added nothing to `got`, so 8 is the sole element.
  EXPECT_EQ(got, (std::vector<int>{8}));
  EXPECT_EQ(rx.recv_all(got), RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv_all(got), RecvStatus::Closed);
}

TEST(DirectSender, ABatchGoesToTheBatchConsumerOrElseValueByValue) {
  std::vector<int> one, all;
  std::vector<std::size_t> batches;
  auto tx = direct_sender<int>([&](int&& v, const CancellationToken*) { one.push_back(v); },
                               [&](std::vector<int>& b, const CancellationToken*) {
                                 batches.push_back(b.size());
                                 all.insert(all.end(), b.begin(), b.end());
                               });
  auto values = iota_values(0, 5);
  // The whole batch arrives in one call, hence a single entry of 5 in `batches`; the later send(9)
  // goes to the single-value consumer.
  EXPECT_EQ(tx.send_all(values), 5u);
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(all, iota_values(0, 5));
  EXPECT_EQ(batches, (std::vector<std::size_t>{5}));
  EXPECT_EQ(one, (std::vector<int>{9}));

  std::vector<int> seen;
  auto plain = direct_sender<int>([&](int&& v, const CancellationToken*) { seen.push_back(v); });
  values = iota_values(0, 4);
  // Without a batch consumer the same call falls back to handing over four single values in order,
  // and the count stays the same.
  EXPECT_EQ(plain.send_all(values), 4u);
  EXPECT_EQ(seen, iota_values(0, 4));
}

TEST(DirectSender, ATryConsumerAnswersTrySendWithoutWaiting) {
  // A consumer with room for two values: try_send reports Full past them,
  // while send still goes to the waiting consumer.
  std::vector<int> sent, tried;
  // The second callable takes one value and returns bool, which makes it the try consumer; in the
  // previous test a second callable taking a vector became the batch consumer. Its false is
  // reported to the caller as Full.
  auto tx = direct_sender<int>([&](int&& v, const CancellationToken*) { sent.push_back(v); },
                               [&](int&& v) {
                                 if (tried.size() == 2) return false;
                                 tried.push_back(v);
                                 return true;
                               });
  EXPECT_EQ(tx.try_send(1), Sender<int>::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), Sender<int>::TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), Sender<int>::TrySend::Full);
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(tried, (std::vector<int>{1, 2}));
  EXPECT_EQ(sent, (std::vector<int>{4}));
  // A Full answer is about room alone and does not close the sender.
  EXPECT_FALSE(tx.is_closed());
}

TEST(DirectSender, TrySendWhileASendWaitsInTheConsumerReportsFullAtOnce) {
  // The three consumers together; a send that waits inside its consumer
  // holds the sender, and try_send meanwhile answers Full without waiting.
  std::atomic<bool> waiting{false};
  CancellationToken release;
  std::vector<int> tried, batched;
  auto tx = direct_sender<int>(
      [&](int&&, const CancellationToken*) {
        waiting = true;
        // The deadline lets the consumer go after 20 s even if release is never cancelled, so a
        // failure cannot hang the join.
        release.wait(deadline_after(20s));
      },
      [&](std::vector<int>& values, const CancellationToken*) { batched.insert(batched.end(), values.begin(), values.end()); },
      [&](int&& v) {
        tried.push_back(v);
        return true;
      });
  EXPECT_EQ(tx.try_send(1), Sender<int>::TrySend::Ok);
  std::vector<int> batch{2, 3};
  EXPECT_EQ(tx.send_all(batch), 2u);
  auto blocked = spawn([&] { return tx.send(4); });
  while (!waiting) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tx.try_send(5), Sender<int>::TrySend::Full);
  // The bound must stay below the 20 s the consumer may wait: a try_send that queued behind the
  // blocked send would then exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release.cancel();
  EXPECT_TRUE(blocked.join());
  EXPECT_EQ(tx.try_send(6), Sender<int>::TrySend::Ok);
  // The refused 5 never reached the try consumer. Value 6 did, because the sender was free again
  // after the blocked send returned.
  EXPECT_EQ(tried, (std::vector<int>{1, 6}));
  EXPECT_EQ(batched, (std::vector<int>{2, 3}));
}

TEST(Channel, ReceiveDeadlinePasses) {
  auto [tx, rx] = channel<int>(1);
  auto start = Clock::now();
  auto r = rx.recv(deadline_after(50ms));
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_STREQ(recv_status_text(r.status), "timed out");
}

TEST(Channel, CancellationRacingAReceiveNeverLosesTheWakeUp) {
  // The cancel lands before, during and after the receiver starts waiting.
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    auto waiter = spawn([&rx = rx, token] { return rx.recv(std::nullopt, &token).status; });
    // In every third round the yield gives the waiter a chance to start first; in the others the
    // cancel tends to come early.
    if (i % 3 == 1) std::this_thread::yield();
    token.cancel();
    // join_until gives no value if the thread is still running at the deadline, so a lost wake-up
    // fails the round instead of hanging.
    auto status = waiter.join_until(deadline_after(10s));
    ASSERT_TRUE(status.has_value()) << "receiver missed the cancellation in round " << i;
    // Nothing is sent and the sender stays alive, so cancellation is the one correct way for this
    // receive to end.
    ASSERT_EQ(*status, RecvStatus::Cancelled);
  }
}

TEST(Channel, ValueOrCancellationButNothingLostWhenBothRace) {
  for (int i = 0; i < 1000; ++i) {
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    auto waiter = spawn([&rx = rx, token] { return rx.recv(std::nullopt, &token); });
    auto canceller = spawn([token] { token.cancel(); });
    tx.send(i);
    canceller.join();
    auto r = waiter.join_until(deadline_after(10s));
    ASSERT_TRUE(r.has_value()) << "round " << i;
    // Either outcome is right, but the value must be found exactly once: in the result, or still
    // in the channel after a cancellation.
    if (r->status == RecvStatus::Cancelled) {
      // The value stays in the channel for the next receive.
      auto left = rx.try_recv();
      ASSERT_EQ(left.status, RecvStatus::Value);
      ASSERT_EQ(*left, i);
    } else {
      ASSERT_EQ(r->status, RecvStatus::Value);
      // The first star opens the optional from join_until, the second takes the value out of the
      // receive result.
      ASSERT_EQ(**r, i);
    }
  }
}

TEST(Channel, WhenReadyTellsOnceOfTheNextValueOrTheEnd) {
  // Every way a channel comes to have something for its receiver.
  using MakeReady = std::function<void(Sender<int>&, Receiver<int>&)>;
  const std::vector<std::pair<std::string, MakeReady>> ways = {
      {"send", [](Sender<int>& tx, Receiver<int>&) { tx.send(1); }},
      {"send_all", [](Sender<int>& tx, Receiver<int>&) {
         std::vector<int> values{1, 2};
         tx.send_all(values);
       }},
      {"try_send", [](Sender<int>& tx, Receiver<int>&) { tx.try_send(1); }},
      {"last sender gone", [](Sender<int>& tx, Receiver<int>&) { tx = Sender<int>(); }},
      {"receiver closed", [](Sender<int>&, Receiver<int>& rx) { rx.close(); }},
  };
  for (const auto& [name, make_ready] : ways) {
    auto [tx, rx] = channel<int>(4);
    // The hook is passed by reference and `told` is destroyed before the channel, so it has to be
    // told or forgotten by the end of the scope.
    Told told;
    // True means the channel had nothing yet and the hook is armed; false, as checked at the end
    // of the loop, means there is something to receive now and no tell will follow.
    ASSERT_TRUE(rx.when_ready(told)) << name;
    make_ready(tx, rx);
    EXPECT_EQ(told.times, 1) << name;
    // A second event on the same channel: the first tell disarmed the hook, so the count has to
    // stay at 1.
    rx.close();
    EXPECT_EQ(told.times, 1) << name << ": told again";
    EXPECT_FALSE(rx.when_ready(told)) << name << ": ready, yet armed";
  }
  // Forgotten, or the receiver gone: not told.
  for (bool drop_receiver : {false, true}) {
    auto [tx, rx] = channel<int>(4);
    Told told;
    ASSERT_TRUE(rx.when_ready(told));
    // Replacing the receiver with an empty one destroys the old one, which must drop the armed
    // hook along with it.
    if (drop_receiver) rx = Receiver<int>();
    else rx.forget_ready();
    tx.send(1);
    EXPECT_EQ(told.times, 0) << drop_receiver;
  }
}

TEST(Channel, WhenReadyRacingASendNeverLosesTheWakeUp) {
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = channel<int>(1);
    Told told;
    // The sender moves into the thread, so the end of the channel can follow the value; the hook
    // must still be told just once.
    auto sender = spawn([tx = std::move(tx), i]() mutable { tx.send(i); });
    if (i % 3 == 1) std::this_thread::yield();
    // False means the value arrived before the hook was armed; there is then no tell to wait for.
    if (rx.when_ready(told)) {
      const auto limit = deadline_after(10s);
      while (told.times == 0 && Clock::now() < *limit) std::this_thread::yield();
      ASSERT_EQ(told.times, 1) << "the send was not told in round " << i;
    }
    sender.join();
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Value) << "round " << i;
    ASSERT_EQ(*r, i);
  }
}

TEST(BatchChannel, TrySendAllTakesWhatFitsAtOnceAndStorageGoesRound) {
  auto [tx, rx] = channel<std::string>(3);
  std::vector<std::string> batch{"a", "b", "c", "d"};
  // The second argument is the index to start from and the third the most to take, so this sends
  // "a" alone although three would fit.
  EXPECT_EQ(tx.try_send_all(batch, 0, 1), 1u) << "at most max";
  EXPECT_EQ(tx.try_send_all(batch, 1), 2u) << "as many as there is room for";
  // The sent elements keep their slots, so the caller can go on with plain indexes: from 1 after
  // one value, from 3 after three.
  EXPECT_EQ(batch.size(), 4u) << "a batch not gone whole keeps its places";
  EXPECT_EQ(tx.try_send_all(batch, 3), 0u) << "full";
  std::vector<std::string> got;
  ASSERT_EQ(rx.try_recv_all(got), RecvStatus::Value);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  // Only "d" is left from index 3 on. With it the whole batch has gone, and that is when the
  // vector is emptied.
  ASSERT_EQ(tx.try_send_all(batch, 3), 1u);
  EXPECT_TRUE(batch.empty()) << "emptied once its last value went";

  // A whole batch into an empty queue, and a whole queue into an empty
  // vector, change storage instead of moving values: the batch's storage
  // reaches the receiver, and the receiver's old storage comes back.
  got.clear();
  ASSERT_EQ(rx.recv_all(got), RecvStatus::Value);
  EXPECT_EQ(got, (std::vector<std::string>{"d"}));
  got.clear();
  // clear() destroys the strings but keeps the allocation, so this address identifies the
  // receiver's buffer for the checks below.
  const std::string* receiver_storage = got.data();
  std::vector<std::string> whole{"x", "y"};
  const std::string* sent_storage = whole.data();
  ASSERT_EQ(tx.try_send_all(whole), 2u);
  EXPECT_TRUE(whole.empty());
  ASSERT_EQ(rx.recv_all(got), RecvStatus::Value);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got.data(), sent_storage) << "the batch went over in its own storage";
  std::vector<std::string> next{"n"};
  ASSERT_EQ(tx.try_send_all(next), 1u);
  // The buffer went round: recv_all left the receiver's empty vector in the queue, and sending
  // `next` into that empty queue brought it out again.
  EXPECT_EQ(next.data(), receiver_storage) << "the receiver's spare storage came back to a sender";

  // Onto values already waiting ("n"), values are appended in order, and
  // into a vector that holds some, the queue's are appended.
  std::vector<std::string> more{"p", "q", "r"};
  // "n" already takes one of the three places, so "p" and "q" go in and "r" stays behind at its
  // index.
  ASSERT_EQ(tx.try_send_all(more), 2u) << "room for two more";
  EXPECT_EQ(more.size(), 3u);
  got = {"kept"};
  ASSERT_EQ(rx.try_recv_all(got), RecvStatus::Value);
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "n", "p", "q"}));

  // A receiver that is gone or closed takes none.
  rx.close();
  std::vector<std::string> late{"z"};
  EXPECT_EQ(tx.try_send_all(late), 0u);
  // A refused batch is left as it was, so the caller still has its value.
  EXPECT_EQ(late.size(), 1u);
}

TEST(BatchChannel, WhenRoomTellsOnceTheReceiverTakesOrGoes) {
  // Every way a full channel comes to have room, or to need none.
  using MakeRoom = std::function<void(Receiver<int>&)>;
  const std::vector<std::pair<std::string, MakeRoom>> ways = {
      {"recv", [](Receiver<int>& rx) { rx.recv(); }},
      {"try_recv", [](Receiver<int>& rx) { rx.try_recv(); }},
      {"recv_all", [](Receiver<int>& rx) {
         std::vector<int> out;
         rx.recv_all(out);
       }},
      {"try_recv_all", [](Receiver<int>& rx) {
         std::vector<int> out;
         rx.try_recv_all(out);
       }},
      {"receiver closed", [](Receiver<int>& rx) { rx.close(); }},
      {"receiver gone", [](Receiver<int>& rx) { rx = Receiver<int>(); }},
  };
  for (const auto& [name, make_room] : ways) {
    auto [tx, rx] = channel<int>(2);
    Told told;
    // Now means there is room already and the hook is not armed; the two sends that follow must
    // leave it untold.
    EXPECT_EQ(tx.when_room(told), Room::Now) << name;
    tx.send(1);
    tx.send(2);
    ASSERT_EQ(tx.when_room(told), Room::Later) << name;
    EXPECT_EQ(told.times, 0) << name;
    make_room(rx);
    EXPECT_EQ(told.times, 1) << name;
    // An empty handle, as in the "receiver gone" case, cannot be received from. For the others
    // this further take must not tell the spent hook again.
    if (rx) rx.try_recv();
    EXPECT_EQ(told.times, 1) << name << ": told again";
    // This also holds for a closed or gone receiver: a send would fail at once, so there is
    // nothing to wait for.
    EXPECT_EQ(tx.when_room(told), Room::Now) << name;
  }
  // Forgotten: not told.
  auto [tx, rx] = channel<int>(1);
  Told told;
  tx.send(1);
  ASSERT_EQ(tx.when_room(told), Room::Later);
  tx.forget_room();
  rx.try_recv();
  EXPECT_EQ(told.times, 0);
  // A direct sender tells what its consumer tells, or that it cannot.
  auto plain = direct_sender<int>([](int&&, const CancellationToken*) {});
  EXPECT_EQ(plain.when_room(told), Room::Unknown);
  // The consumer is built member by member: the first takes single values, the last answers
  // when_room, and the three between are left unset.
  auto relayed = direct_sender<int>(DirectConsumer<int>{
      [](int&&, const CancellationToken*) {}, nullptr, nullptr, nullptr, [](ChannelHook&) { return Room::Later; }});
  EXPECT_EQ(relayed.when_room(told), Room::Later);
}

TEST(BatchChannel, WhenRoomRacingAReceiveNeverLosesTheWakeUp) {
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = channel<int>(1);
    tx.send(i);
    Told told;
    auto receiver = spawn([rx = std::move(rx)]() mutable { return rx.recv(); });
    if (i % 3 == 1) std::this_thread::yield();
    // Any other answer means the receive had already emptied the channel, so no tell is due.
    if (tx.when_room(told) == Room::Later) {
      const auto limit = deadline_after(10s);
      while (told.times == 0 && Clock::now() < *limit) std::this_thread::yield();
      // The receiver also goes away with its thread, which is a second reason to tell; the count
      // must still be 1.
      ASSERT_EQ(told.times, 1) << "the receive was not told in round " << i;
    }
    ASSERT_EQ(receiver.join(), i);
  }
}

TEST(OneshotChannel, DeliversOnceAndReportsClosedWithoutValue) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("done"));
    auto r = rx.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "done");
    // The single value has been delivered, so the channel is at its end and a receive without a
    // deadline returns at once.
    EXPECT_EQ(rx.recv(std::nullopt).status, RecvStatus::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = spawn([&rx = rx] { return rx.recv(deadline_after(30s)).status; });
    std::this_thread::sleep_for(20ms);
    { auto drop = std::move(tx); }
    // Dropping the sender unused ends the wait long before its 30 s, with Closed rather than
    // Timeout.
    EXPECT_EQ(waiter.join(), RecvStatus::Closed);
    EXPECT_STREQ(recv_status_text(RecvStatus::Closed), "channel closed");
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    // A time-out does not use up the receiver: the same handle is received from again below.
    EXPECT_EQ(rx.recv(deadline_after(10ms)).status, RecvStatus::Timeout);
    CancellationToken token;
    token.cancel();
    // The token is cancelled before the receive begins, and with no deadline and a live sender it
    // is the one thing that can end the wait.
    EXPECT_EQ(rx.recv(std::nullopt, &token).status, RecvStatus::Cancelled);
  }
}

}  // namespace
}  // namespace zuv::platform
