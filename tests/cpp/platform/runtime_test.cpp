/*
 * Runs closures and coroutines on the shared worker pool and checks what their handles, channels
 * and locks promise. Results, exceptions and captured objects all pass through the handle, so
 * joining is the point where a test may rely on a task's effects. Tasks that block are released by
 * a channel message or an atomic flag, and deadlines on many waits turn a stuck pool into a failed
 * check rather than a hang. The pool is shared by the tests, so thread counts are compared with
 * limits or an earlier reading.
 */
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpus.hpp"
#include "platform/rwlock.hpp"
#include "support/log_capture.hpp"
#include "support/slow_model.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksWaitingOnALaterTaskNeverStarveThePool) {
  auto& rt = Runtime::get();
  // Three times the core size, so the waiting tasks alone exceed it: with 4 usable CPUs there are
  // 8 core threads and 24 waiters.
  const std::size_t n = rt.core_threads() * 3;
  BroadcastSender<int> go(4);

  std::vector<Task<int>> waiting;
  for (std::size_t i = 0; i < n; ++i) {
    // Subscribing here, before the releasing task is spawned, means no receiver can miss the
    // value.
    auto rx = std::make_shared<BroadcastReceiver<int>>(go.subscribe());
    waiting.push_back(spawn([rx] {
      auto r = rx->recv(deadline_after(60s));
      return r ? *r : -1;
    }));
  }
  // Spawned after every core thread is taken by a waiting task.
  auto releaser = spawn([go] {
    go.send(42);
    return true;
  });
  EXPECT_TRUE(releaser.join());
  for (auto& t : waiting) EXPECT_EQ(t.join(), 42);
  EXPECT_GT(rt.live_threads(), rt.core_threads());
}

TEST(Runtime, AnExceptionInATaskIsItsJoinResult) {
  auto t = spawn([]() -> int { throw std::runtime_error("task failed"); });
  // Waiting reports that the task ended, even by an exception; the exception itself surfaces at
  // the join.
  EXPECT_TRUE(t.wait(deadline_after(30s)));
  EXPECT_TRUE(t.is_finished());
  try {
    t.join();
    FAIL() << "join must rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }

  // The thrown value is a plain int, so tasks must carry exceptions that don't derive from
  // std::exception, and the join with a deadline must rethrow them too.
  auto v = spawn([] { throw 7; });
  EXPECT_THROW(v.join_until(deadline_after(30s)), int);
}

TEST(Runtime, JoinWithDeadlineGivesUpWhileTheTaskRuns) {
  auto [tx, rx] = oneshot<int>();
  auto t = spawn([rx = std::move(rx)]() mutable { return *rx.recv(); });
  // Nothing has been sent yet, so the task can't finish within 20 ms. The empty result leaves the
  // handle usable for the second join below.
  EXPECT_FALSE(t.join_until(deadline_after(20ms)).has_value());
  EXPECT_FALSE(t.is_finished());
  tx.send(5);
  auto r = t.join_until(deadline_after(30s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

TEST(Runtime, WorkerThreadsAreNamedAndMarkedInside) {
  EXPECT_FALSE(Runtime::inside());
  auto t = spawn([] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::make_pair(std::string(name), Runtime::inside());
  });
  auto [name, inside] = t.join();
  // Fifteen characters, the longest name Linux allows for a thread once the ending zero is
  // counted.
  EXPECT_EQ(name, "zuv-code-worker");
  EXPECT_TRUE(inside);

  EXPECT_TRUE(block_on([] { return Runtime::inside(); }));
  EXPECT_FALSE(Runtime::inside()) << "block_on restores the mark";
  EXPECT_EQ(Runtime::get().core_threads(), 2 * usable_cpus());
}

TEST(Runtime, WorkersStartAsWorkNeedsThem) {
  auto& rt = Runtime::get();
  // One after another, the coroutines find a worker waiting (or one that
  // is about to wait again): no worker each.
  spawn([]() -> Async<void> { co_return; }()).join();
  // Read after one warm-up coroutine, so a worker started for that one isn't counted as growth.
  const std::size_t before = zuv::testing::process_threads();
  for (int i = 0; i < 50; ++i) spawn([]() -> Async<void> { co_return; }()).join();
  EXPECT_LE(zuv::testing::process_threads(), before + 2);

  // New work never waits behind work under way: with half the workers held
  // (started for them as they were spawned), the next coroutine still runs.
  std::atomic<bool> release{false};
  std::atomic<std::size_t> holding{0};
  std::vector<Task<void>> held;
  // Its state comes as arguments: a coroutine lambda's captures go with the lambda.
  auto hold = [](std::atomic<bool>* release, std::atomic<std::size_t>* holding) -> Async<void> {
    // Counts coroutines that have really begun. Each then spins without giving up its worker, so
    // the count reaches n only if n workers run at once.
    ++*holding;
    while (!*release) std::this_thread::yield();
    co_return;
  };
  const std::size_t n = rt.core_threads() / 2;
  for (std::size_t i = 0; i < n; ++i) held.push_back(spawn(hold(&release, &holding)));
  const auto until = Clock::now() + 60s;
  while (holding < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // This must stay an EXPECT: an ASSERT would leave the test before the flag is set, with the held
  // coroutines still spinning on pointers to its locals.
  EXPECT_EQ(holding, n) << "each held coroutine has a worker of its own";
  auto next = spawn([]() -> Async<int> { co_return 7; }());
  // The flag is still false here, so finishing now proves that the coroutine ran beside the held
  // ones and not after them.
  EXPECT_TRUE(next.wait(deadline_after(60s)));
  release = true;
  EXPECT_EQ(next.join(), 7);
  for (auto& t : held) t.join();
}

TEST(Runtime, MoveOnlyTasksAndCapturesGoneByJoin) {
  auto owned = std::make_unique<int>(9);
  // A unique_ptr capture makes the closure move-only, so this compiles only if spawning never
  // copies it.
  auto t = spawn([p = std::move(owned)] { return *p; });
  EXPECT_EQ(t.join(), 9);

  // The task's captured sender is dropped before join returns, so the
  // channel is closed by then.
  auto [tx, rx] = channel<int>(1);
  auto sender = spawn([tx = std::move(tx)] { tx.send(1); });
  sender.join();
  // The buffered value outlives its sender: it is delivered first, and just the next receive
  // reports the channel closed.
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

  std::atomic<bool> ran{false};
  auto [done_tx, done_rx] = oneshot<bool>();
  // A detached task has no handle to join, so the oneshot message stands in for it. The flag is
  // set before the send, and the test must wait for that message because the task holds a
  // reference to a local.
  spawn_detached([&ran, done_tx = std::move(done_tx)]() mutable {
    ran = true;
    done_tx.send(true);
  });
  EXPECT_TRUE(done_rx.recv(deadline_after(30s)).has_value());
  EXPECT_TRUE(ran);
}

TEST(JoinSet, ResultsComeInCompletionOrder) {
  JoinSet<int> set;
  std::vector<OneshotSender<int>> gates;
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = oneshot<int>();
    gates.push_back(std::move(tx));
    // Each task blocks on its own gate, so the test alone decides who finishes next. Results
    // identify the task: number 3 returns 30.
    set.spawn([i, rx = std::move(rx)]() mutable {
      rx.recv(deadline_after(60s));
      if (i == 2) throw std::runtime_error("third failed");
      return i * 10;
    });
  }
  EXPECT_EQ(set.size(), 4u);
  // Release the tasks in the order 3, 0, 2, 1 and collect each before the next.
  gates[3].send(0);
  EXPECT_EQ(set.join_next(), 30);
  gates[0].send(0);
  EXPECT_EQ(set.join_next(), 0);
  gates[2].send(0);
  // A failed task takes its turn like the others and is removed by the throwing call, leaving one
  // task in the set.
  EXPECT_THROW(set.join_next(), std::runtime_error);
  gates[1].send(0);
  EXPECT_EQ(set.join_next(), 10);
  EXPECT_TRUE(set.empty());
  // With no tasks left the call returns empty instead of blocking.
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RwLock, AThrowingWriterPoisonsTheLockWhichStaysUsable) {
  zuv::testing::LogCapture logs;
  RwLock<std::vector<int>> lock(std::vector<int>{1});
  EXPECT_FALSE(lock.is_poisoned());
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock. The
    // pushed 2 is not rolled back.
    auto w = write_or_recover(lock);
    w->push_back(2);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  {
    auto r = read_or_recover(lock);
    EXPECT_EQ(*r, (std::vector<int>{1, 2})) << "the half-done change stays visible";
  }
  {
    auto w = write_or_recover(lock);
    w->push_back(3);
  }
  EXPECT_EQ(read_or_recover(lock)->size(), 3u);
  EXPECT_TRUE(lock.is_poisoned()) << "recovering leaves the mark";
  EXPECT_EQ(logs.size(), 0u) << "a poisoned lock is never reported";
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(0);
  // This guard stays alive across the next checks; it lets the second reader in and keeps the
  // writer out.
  auto r1 = read_or_recover(lock);
  auto other = spawn([&lock] { return *read_or_recover(lock); });
  EXPECT_EQ(other.join_until(deadline_after(30s)), 0) << "a second reader must not wait";

  std::atomic<bool> wrote{false};
  auto writer = spawn([&] {
    *write_or_recover(lock) = 5;
    wrote = true;
  });
  // Gives the writer time to reach the lock, so that a false flag means it is blocked, not merely
  // late.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote.load());
  { auto drop = std::move(r1); }
  // The writer can finish only because the block above moved the first read guard into a local
  // that died at once. Joining before that would wait forever.
  writer.join();
  EXPECT_EQ(*read_or_recover(lock), 5);
}

}  // namespace
}  // namespace zuv::platform
