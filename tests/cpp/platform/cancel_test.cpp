/*
 * Checks cancellation tokens, their callbacks and interruptible waits, and how a millisecond
 * time-out turns into a deadline. Copies of a token share one state, so a thread that captured its
 * copy by value wakes when the test cancels its own. A child has a state of its own that follows
 * its parent. Short sleeps give the other thread time to begin waiting, and the 30 s limits turn a
 * missed wake into a wrong result instead of a hang.
 */
#include "platform/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "platform/runtime.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, ChildIsCancelledWithItsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();

  // The sibling goes first, while the parent is still live; after parent.cancel() a leak upwards
  // or sideways could no longer be seen.
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made from a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child_token().is_cancelled());

  CancellationToken copy = parent;
  EXPECT_TRUE(copy.same_as(parent));
  // Both tokens are cancelled by now, so same_as compares identity, not the cancelled flag.
  EXPECT_FALSE(child.same_as(parent));
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto reg = token.on_cancel([&] { ++kept; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  auto reset = token.on_cancel([&] { ++dropped; });
  reset.reset();

  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto immediate = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationToken, AThrowingCallbackDoesNotStopTheOthers) {
  CancellationToken token;
  bool second = false;
  auto a = token.on_cancel([] { throw std::runtime_error("boom"); });
  auto b = token.on_cancel([&] { second = true; });
  // The exception must stay inside cancel(): if it escaped here, the test would fail before
  // reaching the check.
  token.cancel();
  EXPECT_TRUE(second);
}

TEST(CancellationToken, WaitWithDeadlineAndWakeOnCancel) {
  CancellationToken token;
  auto start = Clock::now();
  EXPECT_FALSE(token.wait(deadline_after(30ms)));
  EXPECT_GE(Clock::now() - start, 30ms);

  auto waiter = spawn([token] { return token.wait(deadline_after(30s)); });
  std::this_thread::sleep_for(10ms);
  token.cancel();
  EXPECT_TRUE(waiter.join());
  // With no deadline this returns because the token is already cancelled.
  EXPECT_TRUE(token.wait());

  CancellationToken other;
  // The result is the reverse of wait(): true means the full time passed, false that the token cut
  // it short.
  auto sleeper = spawn([other] { return sleep_for(30s, &other); });
  std::this_thread::sleep_for(10ms);
  other.cancel();
  EXPECT_FALSE(sleeper.join());
  EXPECT_TRUE(sleep_for(1ms));
}

TEST(CancellationToken, DeregisteringWaitsForACallbackRunningElsewhere) {
  // The callback's captures must stay valid until the registration is gone.
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> started{false};
    auto* counter = alive.get();
    auto reg = std::make_unique<CancelRegistration>(token.on_cancel([counter, &started] {
      started = true;
      std::this_thread::sleep_for(20ms);
      counter->fetch_add(1);
    }));
    auto canceller = spawn([token] { token.cancel(); });
    while (!started) std::this_thread::yield();
    // The callback has set `started` but still sleeps before its increment, so reset() has to
    // block until it finishes; a count of 0 would mean `alive` could be freed under it.
    reg.reset();
    EXPECT_EQ(alive->load(), 1) << "the registration went away while its callback still ran";
    alive.reset();
    canceller.join();
  }
}

// A time-out in milliseconds becomes a deadline; one past the clock's range
// means no limit rather than an instant that wrapped into the past.
TEST(Deadline, MillisecondTimeOutsSaturateToNoLimit) {
  const auto before = Clock::now();
  const Deadline soon = deadline_in_ms(5000);
  ASSERT_TRUE(soon.has_value());
  EXPECT_GE(*soon, before + 5s);
  EXPECT_LE(*soon, Clock::now() + 5s);
  const Deadline at_once = deadline_in_ms(0);
  EXPECT_LE(*at_once, Clock::now());

  // duration_cast rounds down, so one more millisecond is past the end: with 7.4 ms left, to_limit
  // is 7 and 8 overshoots.
  const auto to_limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - before);
  for (std::uint64_t ms : {std::numeric_limits<std::uint64_t>::max(), static_cast<std::uint64_t>(to_limit.count()) + 1,
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())})
    EXPECT_FALSE(deadline_in_ms(ms).has_value()) << ms;
}

}  // namespace
}  // namespace zuv::platform
