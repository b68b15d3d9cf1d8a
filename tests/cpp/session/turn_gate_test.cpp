// The gate that keeps a session's write-back runs one after another: holders
// that await while they hold it, on the workers (where a blocking wait aborts
// the test) and on blocking threads, never overlap, and take their turns in
// the order they came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/runtime.hpp"
#include "session/turn_gate.hpp"

namespace zuv::session {
namespace {

using namespace std::chrono_literals;

struct Inside {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<int> order;

  void enter(int who) {
    most = std::max(most.load(), ++now);
    std::lock_guard lk(mu);
    order.push_back(who);
  }
  void leave() { --now; }
};

platform::Async<void> hold_across_sleep(TurnGate& gate, Inside& inside, int who) {
  TurnGate::Hold hold = co_await gate.enter();
  inside.enter(who);
  co_await platform::sleep_async(2ms);
  inside.leave();
}

TEST(TurnGate, HoldersOnTheWorkersAndBlockingThreadsNeverOverlap) {
  constexpr int kCoroutines = 200;
  constexpr int kThreads = 4;
  TurnGate gate;
  Inside inside;
  std::vector<platform::Task<void>> tasks;
  for (int i = 0; i < kCoroutines; ++i) tasks.push_back(platform::spawn(hold_across_sleep(gate, inside, i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TurnGate::Hold hold = platform::block_on(gate.enter());
      inside.enter(kCoroutines + t);
      std::this_thread::sleep_for(2ms);
      inside.leave();
    });
  for (auto& task : tasks) task.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(inside.most.load(), 1);
  EXPECT_EQ(inside.order.size(), static_cast<std::size_t>(kCoroutines + kThreads));
  // Free again: an entry now passes at once.
  EXPECT_TRUE(platform::spawn([](TurnGate& g) -> platform::Async<bool> {
                TurnGate::Hold h = co_await g.enter();
                co_return true;
              }(gate))
                  .join_until(platform::Clock::now() + 10s)
                  .has_value());
}

TEST(TurnGate, WaitersTakeTheirTurnsInTheOrderTheyCame) {
  constexpr int kWaiters = 20;
  TurnGate gate;
  Inside inside;
  // All on one loop, so that the waiters start (and queue) in the order they
  // were spawned.
  auto waiter = [](TurnGate& gate, Inside& inside, std::atomic<int>& queued, int who,
                   platform::Sender<int> done) -> platform::Async<void> {
    ++queued;
    co_await hold_across_sleep(gate, inside, who);
    done.send(who);
  };
  auto test = [&]() -> platform::Async<void> {
    TurnGate::Hold first = co_await gate.enter();
    std::atomic<int> queued{0};
    auto [done_tx, done_rx] = platform::unbounded_channel<int>();
    for (int i = 0; i < kWaiters; ++i) platform::spawn_here(waiter(gate, inside, queued, i, done_tx));
    while (queued < kWaiters) co_await platform::sleep_async(1ms);
    co_await platform::sleep_async(20ms);
    EXPECT_TRUE(inside.order.empty()) << "nobody passes while the gate is held";
    first.release();
    for (int i = 0; i < kWaiters; ++i) co_await platform::recv_async(done_rx);
  };
  platform::block_on(test());
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(inside.order, expected);
}

}  // namespace
}  // namespace zuv::session
