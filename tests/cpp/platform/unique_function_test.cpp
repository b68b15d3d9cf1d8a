/*
 * Exercises a move-only callable wrapper on its own, then as the callback type of timers,
 * cancellation tokens and the runtime. Lambdas capture a Probe that reports to an atomic counter
 * in the test, so the tests can tell when a capture is destroyed; the counter has to outlive every
 * callable that holds one. In the last test, callbacks hand their result back through a oneshot
 * channel, and the receiver's deadline turns a lost callback into a failed check.
 */
#include "platform/unique_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

// Counts the probes that are alive and not moved from, so a test sees when a
// capture dies.
struct Probe {
  explicit Probe(std::atomic<int>& live) : live(&live) { ++live; }
  // Taking the pointer leaves the source uncounted, so a chain of moves still counts as one probe
  // and only the final holder decrements.
  Probe(Probe&& o) noexcept : live(std::exchange(o.live, nullptr)) {}
  Probe(const Probe&) = delete;
  ~Probe() {
    if (live) --*live;
  }
  std::atomic<int>* live;
};

// A capture whose move may throw: such a callable lives on the heap.
struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

TEST(UniqueFunction, HoldsMoveOnlyCallablesInPlaceOrOnTheHeapAndDestroysThemOnce) {
  std::atomic<int> live{0};
  auto small = [p = Probe(live), n = std::make_unique<int>(7)]() mutable { return *n; };
  auto large = [p = Probe(live), pad = std::array<char, 256>{'x'}, n = std::make_unique<int>(8)]() mutable {
    // Gives 8 only if the array's first byte survived the move.
    return *n + pad[0] - 'x';
  };
  // One member with a potentially throwing move makes the whole closure's move potentially
  // throwing, whatever its size.
  auto throwing = [p = Probe(live), t = ThrowingMove(), n = std::make_unique<int>(9)]() mutable {
    (void)t;
    return *n;
  };
  static_assert(sizeof(small) <= UniqueFunction<int()>::kInlineSize);
  static_assert(sizeof(large) > UniqueFunction<int()>::kInlineSize);

  std::vector<std::pair<int, UniqueFunction<int()>>> cases;
  cases.emplace_back(7, std::move(small));
  cases.emplace_back(8, std::move(large));
  cases.emplace_back(9, std::move(throwing));
  // The three source lambdas still exist, but their probes were moved from, so the count is 3.
  EXPECT_EQ(live.load(), 3);
  for (auto& [expected, fn] : cases) {
    UniqueFunction<int()> moved = std::move(fn);
    EXPECT_FALSE(fn);
    EXPECT_EQ(moved(), expected);
    EXPECT_EQ(moved(), expected) << "a function may run more than once";
    // Moving back refills the emptied wrapper, so each storage kind is moved in both directions.
    fn = std::move(moved);
  }
  EXPECT_EQ(live.load(), 3) << "moving the wrapper neither copies nor drops the callable";
  // Three ways to drop a callable, one after another: reset, assigning nullptr, and destruction
  // with the vector, taking the count from 3 to 0.
  cases[0].second.reset();
  EXPECT_EQ(live.load(), 2);
  cases[1].second = nullptr;
  EXPECT_EQ(live.load(), 1);
  cases.clear();
  EXPECT_EQ(live.load(), 0);
}

TEST(UniqueFunction, ArgumentsAreForwardedAndEmptyOnesThrowOnCall) {
  UniqueFunction<std::string(std::unique_ptr<std::string>, const std::string&)> join =
      [](std::unique_ptr<std::string> a, const std::string& b) { return *a + b; };
  EXPECT_EQ(join(std::make_unique<std::string>("ab"), "cd"), "abcd");

  int (*no_function)() = nullptr;
  std::function<int()> empty_std;
  // A null function pointer and an empty std::function must count as empty themselves, not be
  // wrapped as targets.
  UniqueFunction<int()> empties[] = {UniqueFunction<int()>(), nullptr, no_function, empty_std};
  for (auto& fn : empties) {
    EXPECT_FALSE(fn);
    EXPECT_TRUE(fn == nullptr);
    EXPECT_THROW(fn(), std::bad_function_call);
  }
}

TEST(UniqueFunction, TimersAndCancelCallbacksTakeMoveOnlyCaptures) {
  std::atomic<int> live{0};
  auto [tx, rx] = oneshot<int>();
  auto handle = Timer::get().after(1ms, [p = Probe(live), tx = std::move(tx), n = std::make_unique<int>(3)]() mutable {
    tx.send(*n);
  });
  EXPECT_EQ(rx.recv(deadline_after(30s)).value.value_or(-1), 3);
  // The value can arrive while the callback is still finishing; cancel waits for that run and its
  // captures, so the count below is settled.
  handle.cancel();
  EXPECT_EQ(live.load(), 0) << "a one-off timer's captures are gone once it has run";

  CancellationToken token;
  auto [cancel_tx, cancel_rx] = oneshot<int>();
  auto reg = token.on_cancel([p = Probe(live), tx = std::move(cancel_tx), n = std::make_unique<int>(4)]() mutable {
    tx.send(*n);
  });
  EXPECT_EQ(live.load(), 1);
  token.cancel();
  EXPECT_EQ(cancel_rx.recv(deadline_after(30s)).value.value_or(-1), 4);
  // The registration is still in scope here, so the captures went because of the run, not because
  // reg was dropped.
  EXPECT_EQ(live.load(), 0) << "a cancel callback's captures are gone once it has run";

  auto [job_tx, job_rx] = oneshot<int>();
  Runtime::get().execute([tx = std::move(job_tx), n = std::make_unique<int>(5)]() mutable { tx.send(*n); });
  EXPECT_EQ(job_rx.recv(deadline_after(30s)).value.value_or(-1), 5);
}

}  // namespace
}  // namespace zuv::platform
