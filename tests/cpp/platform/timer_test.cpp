#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

// True once cond holds, checked every few milliseconds for up to 20 s.
template <class F>
bool eventually(F cond) {
  auto until = Clock::now() + 20s;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Appends to a list from the timer thread; read from the test thread.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::time_point> at;
  void add(int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
    at.push_back(Clock::now());
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return order.size();
  }
  std::vector<int> snapshot() {
    std::lock_guard lk(mu);
    return order;
  }
};

TEST(Timer, DeadlinesRunInOrderAndEqualOnesInRegistrationOrder) {
  auto& timer = Timer::get();
  auto log = std::make_shared<Log>();
  // Far enough ahead that all five are registered before the first is due.
  const auto base = Clock::now() + 1s;
  std::vector<TimerHandle> hs;
  hs.push_back(timer.at(base + 40ms, [log] { log->add(4); }));
  hs.push_back(timer.at(base + 10ms, [log] { log->add(2); }));
  hs.push_back(timer.at(base, [log] { log->add(1); }));
  hs.push_back(timer.at(base + 10ms, [log] { log->add(3); }));
  hs.push_back(timer.at(Clock::now() - 1h, [log] { log->add(0); }));  // past: at once
  ASSERT_TRUE(eventually([&] { return log->size() == 5; }));
  EXPECT_EQ(log->snapshot(), (std::vector<int>{0, 1, 2, 3, 4}));
  std::lock_guard lk(log->mu);
  EXPECT_GE(log->at[1], base) << "never before its deadline";
  for (auto& h : hs) EXPECT_FALSE(h.active()) << "a one-shot is finished after its run";
}

TEST(Timer, PeriodicTicksStartAtFirstAndKeepThePeriodUntilFalse) {
  auto& timer = Timer::get();
  auto log = std::make_shared<Log>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  // A period long enough that a busy machine still tells "now" from "a period later".
  auto h = timer.every(600ms, [log, runs] {
    log->add(0);
    return ++*runs < 4;
  });
  ASSERT_TRUE(eventually([&] { return runs->load() == 4; }));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(runs->load(), 4) << "returning false ends the ticks";
  EXPECT_FALSE(h.active());
  std::lock_guard lk(log->mu);
  EXPECT_LT(log->at[0] - start, 400ms) << "the first tick comes at `first`, here now";
  for (std::size_t i = 1; i < log->at.size(); ++i) EXPECT_GE(log->at[i] - start, i * 600ms) << i;
}

TEST(Timer, ALateTickIsFollowedAPeriodLaterWithoutCatchingUp) {
  auto log = std::make_shared<Log>();
  auto h = Timer::get().every(40ms, [log] {
    log->add(0);
    if (log->size() == 1) std::this_thread::sleep_for(250ms);  // misses about six ticks
    return log->size() < 3;
  });
  ASSERT_TRUE(eventually([&] { return log->size() == 3; }));
  std::lock_guard lk(log->mu);
  EXPECT_GE(log->at[1] - log->at[0], 285ms) << "missed ticks are skipped, not run at once";
  EXPECT_GE(log->at[2] - log->at[0], 325ms);
}

TEST(Timer, CancelBeforeTheDeadlineDropsTheCallbackAtOnce) {
  auto& timer = Timer::get();
  const auto before = timer.pending();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> capture = fired;
  auto h = timer.at(Clock::now() + 50ms, [fired] { *fired = true; });
  auto p = timer.every(10ms, [fired] { return true; }, Clock::now() + 1h);
  EXPECT_EQ(timer.pending(), before + 2);
  EXPECT_TRUE(h.active());
  h.cancel();
  { TimerHandle dropped = std::move(p); }
  EXPECT_FALSE(h.active());
  EXPECT_EQ(timer.pending(), before);
  fired.reset();
  EXPECT_TRUE(capture.expired()) << "the registrations' captures went with the cancel";
  std::this_thread::sleep_for(100ms);
  h.cancel();  // twice is harmless
}

TEST(Timer, CancelWhileFiringWaitsForTheRunAndItsCaptures) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> capture = token;
  auto h = Timer::get().every(1ms, [entered, finished, runs, token] {
    ++*runs;
    *entered = true;
    std::this_thread::sleep_for(100ms);
    *finished = true;
    return true;
  });
  token.reset();
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  h.cancel();
  EXPECT_TRUE(finished->load()) << "cancel returned while the callback still ran";
  EXPECT_TRUE(capture.expired()) << "captures outlived the cancel";
  const int seen = runs->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs->load(), seen) << "no run after the cancel";
}

TEST(Timer, HandlesDroppedFromInsideCallbacks) {
  auto& timer = Timer::get();
  const auto before = timer.pending();

  // A periodic registration that drops its own handle on its second run.
  struct Self {
    std::mutex mu;  // the handle is set here while the timer may already run
    TimerHandle handle;
    std::atomic<int> runs{0};
  };
  auto self = std::make_shared<Self>();
  std::weak_ptr<Self> weak = self;
  {
    std::lock_guard lk(self->mu);
    self->handle = timer.every(5ms, [self] {
      std::lock_guard lk(self->mu);
      if (++self->runs == 2) self->handle = TimerHandle();  // cancels itself, and the cycle
      return true;
    });
  }
  self.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "the self-owning registration leaked";

  // A one-shot whose captures own another registration: destroying them on
  // the timer thread cancels that one without waiting for itself.
  auto other_ran = std::make_shared<std::atomic<bool>>(false);
  auto owner = std::make_shared<TimerHandle>(timer.at(Clock::now() + 1h, [other_ran] { *other_ran = true; }));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto h = timer.at(Clock::now(), [owner, done] { *done = true; });
  owner.reset();
  ASSERT_TRUE(eventually([&] { return done->load() && timer.pending() == before; }));
  EXPECT_FALSE(other_ran->load());

  // A callback may register a new timer from the timer thread.
  auto chained = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<TimerHandle>();
  auto first = timer.at(Clock::now(), [slot, chained, &timer] {
    *slot = timer.at(Clock::now(), [chained] { *chained = true; });
  });
  ASSERT_TRUE(eventually([&] { return chained->load(); }));
}

TEST(Timer, ThrowingCallbacksAreSwallowedAndPeriodicOnesGoOn) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto h = Timer::get().every(5ms, [runs]() -> bool {
    ++*runs;
    throw std::runtime_error("tick failed");
  });
  auto once = Timer::get().at(Clock::now(), [] { throw std::runtime_error("once failed"); });
  ASSERT_TRUE(eventually([&] { return runs->load() >= 3; }));
  EXPECT_TRUE(h.active());
  auto after = std::make_shared<std::atomic<bool>>(false);
  auto later = Timer::get().at(Clock::now(), [after] { *after = true; });
  EXPECT_TRUE(eventually([&] { return after->load(); })) << "the timer thread survived";
}

TEST(Timer, DeadlinesBeyondTheClockRangeNeverRun) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto never = Timer::get().at(Clock::time_point::max(), [ran] { ++*ran; });
  auto once = Timer::get().every(std::chrono::nanoseconds::max(), [ran] {
    ++*ran;
    return true;
  });
  ASSERT_TRUE(eventually([&] { return ran->load() == 1; }));
  EXPECT_FALSE(once.active()) << "the next tick is past the clock's end";
  EXPECT_TRUE(never.active());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran->load(), 1);
}

// Thousands of registrations, half of them cancelled (which sweeps the heap):
// the rest all run, in deadline order, on the one timer thread.
TEST(Timer, ManyRegistrationsHalfCancelled) {
  auto& timer = Timer::get();
  const auto before = timer.pending();
  constexpr int kCount = 10'000;
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, int>> runs;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  // The timer thread is held in a callback while the test registers and
  // cancels, so however slowly that goes (a loaded machine, a sanitizer) no
  // registration falls due before its cancellation: what is checked is the
  // outcome, not the pace.
  struct Gate {
    std::promise<void> entered, open;
  };
  auto gate = std::make_shared<Gate>();
  std::shared_future<void> opened = gate->open.get_future().share();
  TimerHandle holder = timer.at(Clock::now(), [gate, opened] {
    gate->entered.set_value();
    opened.wait();
  });
  struct Release {  // the gate opens on every way out of the test
    std::promise<void>& open;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) open.set_value();
    }
    ~Release() { now(); }
  } release{gate->open};
  ASSERT_EQ(gate->entered.get_future().wait_for(20s), std::future_status::ready);

  std::mt19937 rng(17);
  std::uniform_int_distribution<int> ms(0, 300);
  const auto base = Clock::now() + 100ms;
  std::vector<TimerHandle> hs;
  for (int i = 0; i < kCount; ++i) {
    const auto due = base + std::chrono::milliseconds(ms(rng));
    hs.push_back(timer.at(due, [seen, i, due] {
      std::lock_guard lk(seen->mu);
      seen->runs.emplace_back(due, i);
      seen->threads.push_back(std::this_thread::get_id());
    }));
  }
  for (int i = 0; i < kCount; i += 2) hs[i].cancel();
  release.now();
  ASSERT_TRUE(eventually([&] { return timer.pending() == before; }));
  std::lock_guard lk(seen->mu);
  ASSERT_EQ(seen->runs.size(), static_cast<std::size_t>(kCount / 2));
  for (const auto& [d, i] : seen->runs) EXPECT_EQ(i % 2, 1) << "a cancelled registration ran";
  EXPECT_TRUE(std::is_sorted(seen->runs.begin(), seen->runs.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_TRUE(std::all_of(seen->threads.begin(), seen->threads.end(),
                          [&](auto id) { return id == seen->threads.front(); }));
  EXPECT_NE(seen->threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zuv::platform
