// Coroutines spawned driven: run in place by the threads that wait for them,
// on a worker while none does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/await.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_test_seam.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

// The threads a coroutine ran on, one entry per step.
struct Seen {
  std::mutex mu;
  std::vector<std::thread::id> ids;
  void note() {
    std::lock_guard lk(mu);
    ids.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return ids.size();
  }
  std::vector<std::thread::id> taken() {
    std::lock_guard lk(mu);
    return ids;
  }
};

// Notes each thread it runs on across `steps` timer waits.
Async<int> noting(std::shared_ptr<Seen> seen, int steps) {
  for (int i = 0; i < steps; ++i) {
    seen->note();
    co_await sleep_async(1ms);
  }
  seen->note();
  co_return steps;
}

TEST(DrivenTask, RunsInItsWaitsOnTheWaitingThreadAndOnAWorkerBetweenThem) {
  auto seen = std::make_shared<Seen>();
  auto task = spawn_driven(noting(seen, 300));
  ASSERT_TRUE(task.driven().has_value());

  // A wait that gives up leaves it part-way; it ran on this thread alone. A
  // worker may go on as soon as the wait has left, so the wait's steps are
  // the leading ones of this thread.
  EXPECT_FALSE(task.wait(deadline_after(20ms)));
  const auto here = seen->taken();
  const auto others = std::find_if(here.begin(), here.end(), [](auto id) { return id != std::this_thread::get_id(); });
  const auto before = static_cast<std::size_t>(others - here.begin());
  ASSERT_GT(before, 0u);

  // Nobody waits now: it goes on by itself, on a worker.
  while (seen->size() < before + 5 && !task.is_finished()) std::this_thread::sleep_for(1ms);
  const auto all = seen->taken();
  EXPECT_TRUE(std::none_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                           [](auto id) { return id == std::this_thread::get_id(); }));

  // Another thread's wait takes it on to its end.
  std::thread([&] { EXPECT_EQ(task.join(), 300); }).join();
  EXPECT_EQ(seen->size(), 301u);
  EXPECT_FALSE(task.driven().has_value());
}

Async<void> telling(Sender<std::thread::id> tx) {
  tx.send(std::this_thread::get_id());
  co_return;
}

TEST(DrivenTask, OneThatNobodyWaitsForBeginsOnAWorker) {
  // Its events may be read without a wait that runs it.
  auto [tx, rx] = channel<std::thread::id>(1);
  auto task = spawn_driven(telling(std::move(tx)));
  auto ran_on = rx.recv(deadline_after(30s));
  ASSERT_TRUE(ran_on.has_value());
  EXPECT_NE(*ran_on, std::this_thread::get_id());
  EXPECT_TRUE(task.join_until(deadline_after(30s)).has_value());
}

// Waits until `gate` opens, then notes where it ran.
Async<void> gated(Receiver<int> gate, std::shared_ptr<Seen> seen) {
  co_await recv_async(gate);
  seen->note();
}

TEST(DrivenTask, AnEndedTasksLoopServesTheNextTaskAloneOnceLetGo) {
  // The loop of an ended task is kept for the next one; what still holds the
  // first one's run does not run the second.
  auto first = spawn_driven(noting(std::make_shared<Seen>(), 1));
  auto old_run = first.driven();
  ASSERT_TRUE(old_run.has_value());
  EXPECT_EQ(first.join(), 1);

  auto [gate_tx, gate_rx] = channel<int>(1);
  auto seen = std::make_shared<Seen>();
  auto second = spawn_driven(gated(std::move(gate_rx), seen));
  bool never = false;
  EXPECT_FALSE(old_run->drive(never, deadline_after(5s))) << "an ended run's holder ran its loop again";

  std::thread opener([tx = std::move(gate_tx)]() mutable { tx.send(1); });
  second.join();
  opener.join();
  EXPECT_EQ(seen->size(), 1u);
}

TEST(DrivenTask, ManyAtOnceEachEndWithTheirWaiters) {
  // Waiters on several threads, each of its own task, with a worker taking
  // each over between its waits: every task ends with the value it gives.
  constexpr int kThreads = 8, kTasks = 40;
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTasks; ++i) {
        auto task = spawn_driven(noting(std::make_shared<Seen>(), 3 + i % 4));
        if (i % 2) std::this_thread::sleep_for(1ms);  // begun by its worker, or not yet
        if (task.join() == 3 + i % 4) ++ended;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), kThreads * kTasks);
}

// Answers each ask with its number, marking `answered` as it does.
Async<void> answering(Receiver<int> asks, Sender<int> answers, std::shared_ptr<bool> answered) {
  for (;;) {
    auto ask = co_await recv_async(asks);
    if (!ask) co_return;
    *answered = true;
    answers.send(*ask);
  }
}

TEST(DrivenTask, AReaderOfOneEventAtATimeSetsItsLoopsTimerAFewTimesInAll) {
  // The reader drives the loop for each answer and leaves it between them;
  // the timer that hands the loop to its host after the reader's grace is
  // moved only when it has fired, not at every drive.
  constexpr int kEvents = 400;
  auto [ask_tx, ask_rx] = unbounded_channel<int>();
  auto [answer_tx, answer_rx] = unbounded_channel<int>();
  auto answered = std::make_shared<bool>(false);
  auto task = spawn_driven(answering(std::move(ask_rx), std::move(answer_tx), answered));
  const auto run = task.driven();
  ASSERT_TRUE(run.has_value());
  const auto sets_before = test_seam::driven_timer_sets();
  for (int i = 0; i < kEvents; ++i) {
    *answered = false;  // the coroutine waits for the ask, wherever it runs
    ask_tx.send(i);
    auto got = answer_rx.try_recv();
    while (!got) {
      ASSERT_TRUE(run->drive(*answered, deadline_after(30s)));
      got = answer_rx.try_recv();
    }
    ASSERT_EQ(*got, i);
  }
  const auto sets = test_seam::driven_timer_sets() - sets_before;
  // A few, and one more for each time the reader came back after its grace
  // (a busy machine's preemption); not one per event.
  EXPECT_LT(sets, static_cast<std::uint64_t>(kEvents / 8));
  ask_tx = Sender<int>();
  task.join();
}

TEST(DrivenTask, AForkedChildDoesNotRunItsParentsTask) {
  auto [gate_tx, gate_rx] = channel<int>(1);
  auto seen = std::make_shared<Seen>();
  auto task = spawn_driven(gated(std::move(gate_rx), seen));
  EXPECT_FALSE(task.wait(deadline_after(5ms)));
  const pid_t child = ::fork();
  if (child == 0) {
    // The child's copy of the task waits on descriptors it shares with its parent.
    bool never = false;
    const bool ran = task.driven()->drive(never, deadline_after(10s));
    ::_exit(ran ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  gate_tx.send(1);
  task.join();
  EXPECT_EQ(seen->size(), 1u);
}

}  // namespace
}  // namespace zuv::platform
