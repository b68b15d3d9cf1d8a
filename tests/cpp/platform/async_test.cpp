// Coroutines, their awaitables and the loops that run them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "platform/await.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/log_test_seam.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_test_seam.hpp"

namespace zuv::platform {
namespace {

using namespace std::chrono_literals;

Async<int> answer(int v) { co_return v; }

Async<int> sum_of_answers(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await answer(i);
  co_return total;
}

Async<void> fail_with(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

Async<int> rethrows_below() {
  co_await fail_with("deep failure");
  co_return 1;
}

// Each level awaits the next: a chain this deep overflows the stack unless
// every hand-over is a symmetric transfer.
Async<long> chain(long depth) {
  if (depth == 0) co_return 0;
  co_return 1 + co_await chain(depth - 1);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Async, ResultsAndExceptionsComeOutOfAwaitJoinAndBlockOn) {
  EXPECT_EQ(block_on(sum_of_answers(100)), 4950);
  EXPECT_EQ(spawn(sum_of_answers(10)).join(), 45);

  try {
    block_on(rethrows_below());
    FAIL() << "block_on must rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "deep failure");
  }
  auto failed = spawn(rethrows_below());
  EXPECT_TRUE(failed.wait(deadline_after(30s)));
  EXPECT_THROW(failed.join(), std::runtime_error);

  // Lazy: nothing runs until the coroutine is awaited, and dropping it unawaited runs nothing.
  std::atomic<int> runs{0};
  auto count = [&]() -> Async<void> {
    ++runs;
    co_return;
  };
  { auto unawaited = count(); }
  auto pending = count();
  EXPECT_EQ(runs.load(), 0);
  block_on(std::move(pending));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Async, DeepChainsRunInConstantStack) {
  // Far past what a 8 MB stack holds in frames of nested calls.
  constexpr long kDepth = 1'000'000;
  EXPECT_EQ(block_on(chain(kDepth)), kDepth);
  EXPECT_EQ(spawn(chain(kDepth)).join(), kDepth);
}

TEST(Async, SpawnedCoroutinesRunOnNamedWorkersMarkedInside) {
  auto where = []() -> Async<std::pair<std::string, bool>> { co_return std::make_pair(thread_name(), Runtime::inside()); };
  auto [name, inside] = spawn(where()).join();
  EXPECT_EQ(name, "zuv-code-worker");
  EXPECT_TRUE(inside);
  EXPECT_TRUE(block_on(where()).second);
  EXPECT_FALSE(Runtime::inside()) << "block_on restores the mark";
}

// Runs the coroutines side by side on one loop of this thread until all are done.
void run_all_on(EventLoop& loop, std::vector<Async<void>> all) {
  std::size_t left = all.size();
  bool done = left == 0;
  for (auto& a : all) {
    auto root = detail::run_root(std::move(a), [&](bool, std::exception_ptr) { done = --left == 0; });
    loop.post(root.handle);
  }
  loop.run_until(done);
}

TEST(Await, TimersFireInDeadlineOrderAndCancellationEndsASleepAtOnce) {
  // Sleeps of one loop, started out of order, end in deadline order; equal
  // deadlines in the order they were armed.
  EventLoop loop;
  std::vector<int> order;
  std::vector<Async<void>> sleepers;
  // The deadlines count from when the first sleeper starts: all of them are
  // armed in that same round of the loop, however late a busy machine runs it.
  std::optional<Clock::time_point> start;
  for (int d : {50, 10, 40, 20, 30, 0, 20})
    sleepers.push_back([](int d, std::optional<Clock::time_point>& start, std::vector<int>& order) -> Async<void> {
      if (!start) start = Clock::now() + 20ms;
      co_await sleep_until(*start + std::chrono::milliseconds(d));
      order.push_back(d);
    }(d, start, order));
  run_all_on(loop, std::move(sleepers));
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 20, 30, 40, 50}));

  CancellationToken token;
  auto slept = spawn(sleep_async(1h, &token));
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_TRUE(slept.wait(deadline_after(30s))) << "the cancel ends the hour's sleep";
  EXPECT_FALSE(slept.join()) << "a cancelled sleep reports false";
  EXPECT_FALSE(block_on(sleep_async(1h, &token))) << "a token cancelled before the sleep ends it at once";
  EXPECT_TRUE(block_on(sleep_async(1ms, nullptr)));

  CancellationToken parent;
  auto child = parent.child_token();
  EXPECT_FALSE(block_on(cancelled_async(child, deadline_after(10ms)))) << "the deadline passes first";
  auto waiting = spawn(cancelled_async(child));
  std::this_thread::sleep_for(10ms);
  parent.cancel();
  EXPECT_TRUE(waiting.join()) << "a child token's wait ends with its parent's cancel";
}

TEST(Await, ManyTimersOnOneLoopAndOnTheWorkers) {
  constexpr int kTimers = 5000;
  EventLoop loop;
  int fired = 0;
  std::vector<Async<void>> all;
  // Spread over 100 ms, armed latest first; every tenth sleeps for an hour
  // unless the token ends it.
  CancellationToken cancel_some;
  int cancelled = 0;
  for (int i = 0; i < kTimers; ++i)
    all.push_back([](int i, int& fired, int& cancelled, const CancellationToken& token) -> Async<void> {
      const bool slept = i % 10 == 0 ? co_await sleep_async(1h, &token)
                                     : co_await sleep_async(std::chrono::microseconds((kTimers - i) * 20));
      ++(slept ? fired : cancelled);
    }(i, fired, cancelled, cancel_some));
  all.push_back([](const CancellationToken& token) -> Async<void> {
    token.cancel();
    co_return;
  }(cancel_some));
  run_all_on(loop, std::move(all));
  EXPECT_EQ(cancelled, kTimers / 10);
  EXPECT_EQ(fired, kTimers - kTimers / 10);

  std::vector<Task<bool>> sleepers;
  for (int i = 0; i < kTimers; ++i) sleepers.push_back(spawn(sleep_async(std::chrono::milliseconds(i % 50))));
  int done = 0;
  for (auto& s : sleepers) done += s.join();
  EXPECT_EQ(done, kTimers);
}

// The status of a receive that another thread cancels while it waits.
template <class Rx>
RecvStatus cancelled_while_waiting(Rx& rx) {
  CancellationToken later;
  auto waiting = spawn([](Rx& rx, CancellationToken token) -> Async<RecvStatus> {
    auto got = co_await recv_async(rx, std::nullopt, &token);
    co_return got.status;
  }(rx, later));
  std::this_thread::sleep_for(20ms);
  later.cancel();
  return waiting.join();
}

TEST(Await, ChannelReceiveWaitsForValuesEndTimeoutAndCancellation) {
  auto [tx, rx] = channel<int>(4);
  auto sum = spawn([](Receiver<int> rx) -> Async<int> {
    int total = 0;
    while (auto r = co_await recv_async(rx)) total += *r;
    co_return total;
  }(std::move(rx)));
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  producer.join();
  EXPECT_EQ(sum.join(), 500500) << "every value is received, then the end";

  auto [tx2, rx2] = channel<int>(1);
  auto statuses = block_on([](Receiver<int>& rx) -> Async<std::vector<RecvStatus>> {
    std::vector<RecvStatus> out;
    out.push_back((co_await recv_async(rx, deadline_after(20ms))).status);
    CancellationToken token;
    token.cancel();
    out.push_back((co_await recv_async(rx, std::nullopt, &token)).status);
    co_return out;
  }(rx2));
  EXPECT_EQ(statuses, (std::vector<RecvStatus>{RecvStatus::Timeout, RecvStatus::Cancelled}));

  // A value waiting wins over a cancelled token, as in the blocking receive.
  tx2.send(7);
  CancellationToken cancelled;
  cancelled.cancel();
  auto r = block_on(recv_async(rx2, std::nullopt, &cancelled));
  EXPECT_EQ(r.status, RecvStatus::Value);

  // Cancelled from another thread while waiting.
  EXPECT_EQ(cancelled_while_waiting(rx2), RecvStatus::Cancelled);
}

// Receivers of one broadcast waiting at once, each on a coroutine of its
// own: every one sees every value, then the end; one that fell behind is told
// how many it missed, then gets the oldest still held; a token ends a wait
// but not a receive that has a value waiting.
TEST(Await, BroadcastReceiversWaitEachForValuesLagEndAndCancellation) {
  constexpr int kReceivers = 8, kValues = 500;
  auto tx = std::make_unique<BroadcastSender<int>>(kValues);
  auto summed = [](BroadcastReceiver<int> rx) -> Async<int> {
    int total = 0;
    for (;;) {
      auto r = co_await recv_async(rx);
      if (!r) co_return r.status == RecvStatus::Closed ? total : -1;
      total += *r;
    }
  };
  std::vector<Task<int>> sums;
  for (int i = 0; i < kReceivers; ++i) sums.push_back(spawn(summed(tx->subscribe())));
  std::thread producer([&] {
    for (int i = 1; i <= kValues; ++i) tx->send(i);
    tx.reset();  // the end
  });
  producer.join();
  for (auto& s : sums) EXPECT_EQ(s.join(), kValues * (kValues + 1) / 2);

  BroadcastSender<int> small(2);
  auto rx = small.subscribe();
  for (int i = 0; i < 5; ++i) small.send(i);
  CancellationToken cancelled;
  cancelled.cancel();
  auto seen = block_on([](BroadcastReceiver<int>& rx, const CancellationToken& cancelled) -> Async<std::vector<std::string>> {
    std::vector<std::string> out;
    auto lag = co_await recv_async(rx);
    out.push_back(std::string(recv_status_text(lag.status)) + " " + std::to_string(lag.lagged));
    for (int i = 0; i < 2; ++i) out.push_back(std::to_string(*(co_await recv_async(rx, std::nullopt, &cancelled))));
    out.push_back(recv_status_text((co_await recv_async(rx, std::nullopt, &cancelled)).status));
    out.push_back(recv_status_text((co_await recv_async(rx, deadline_after(20ms))).status));
    co_return out;
  }(rx, cancelled));
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(recv_status_text(RecvStatus::Lagged)) + " 3", "3", "4",
                                            recv_status_text(RecvStatus::Cancelled),
                                            recv_status_text(RecvStatus::Timeout)}));

  // Cancelled from another thread while waiting: the receiver is left free
  // of the wait, and the next value reaches it.
  EXPECT_EQ(cancelled_while_waiting(rx), RecvStatus::Cancelled);
  small.send(9);
  EXPECT_EQ(*block_on(recv_async(rx)), 9);
}

// A wait's wake node lives in its awaiter: value, end, cancellation and
// deadline racing from other threads each wake it once, and none of them
// touches it once the await is over and its frame gone (sanitizer builds
// catch a late touch).
TEST(Await, WakeUpsRacingFromOtherThreadsEndEachWaitOnceAndLeaveNothingBehind) {
  for (int round = 0; round < 400; ++round) {
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    auto waiter = spawn([](Receiver<int> rx, CancellationToken token, int round) -> Async<RecvStatus> {
      const Deadline deadline = round % 4 == 3 ? deadline_after(1ms) : std::nullopt;
      co_return (co_await recv_async(rx, deadline, &token)).status;
    }(std::move(rx), token, round));
    std::thread sender([tx = std::move(tx), round]() mutable {
      if (round % 2 == 0) tx.send(round);
      tx = Sender<int>();  // the end, racing the value's wake-up
    });
    std::thread canceller([token, round] {
      if (round % 3 != 0) token.cancel();
    });
    const RecvStatus status = waiter.join();
    sender.join();
    canceller.join();
    EXPECT_TRUE(status == RecvStatus::Value || status == RecvStatus::Closed || status == RecvStatus::Cancelled ||
                status == RecvStatus::Timeout)
        << recv_status_text(status);
    if (round % 2 == 1 && round % 3 == 0 && round % 4 != 3) {
      EXPECT_EQ(status, RecvStatus::Closed) << "round " << round;
    }
  }
}

TEST(Await, BlockingPoolHopRunsOffTheWorkerAndComesBack) {
  auto hop = []() -> Async<std::vector<std::string>> {
    std::vector<std::string> names;
    names.push_back(std::to_string(EventLoop::current() != nullptr));
    const auto worker = std::this_thread::get_id();
    auto ran_elsewhere = co_await on_blocking_pool([worker] {
      std::this_thread::sleep_for(5ms);  // blocking is what the pool is for
      return std::this_thread::get_id() != worker && EventLoop::current() == nullptr;
    });
    names.push_back(std::to_string(ran_elsewhere));
    names.push_back(std::to_string(std::this_thread::get_id() == worker));
    try {
      co_await on_blocking_pool([] { throw std::runtime_error("pool failure"); });
    } catch (const std::runtime_error& e) {
      names.push_back(e.what());
    }
    co_return names;
  };
  const std::vector<std::string> expected{"1", "1", "1", "pool failure"};
  EXPECT_EQ(spawn(hop()).join(), expected);
  // A thread that may block runs the work in place.
  const std::vector<std::string> in_place{"1", "0", "1", "pool failure"};
  EXPECT_EQ(block_on(hop()), in_place);
}

// Started beside the caller: it sends where it ran, then fails (which goes nowhere).
Async<void> report_thread(Sender<std::thread::id> tx, bool fail) {
  tx.send(std::this_thread::get_id());
  if (fail) throw std::runtime_error("nobody hears this");
  co_return;
}

TEST(Await, SpawnHereStartsWorkOnTheCallersLoopOnceItSuspends) {
  auto caller = []() -> Async<std::vector<std::string>> {
    auto [tx, rx] = unbounded_channel<std::thread::id>();
    std::vector<std::string> out;
    spawn_here(report_thread(tx, true));
    spawn_here(report_thread(std::move(tx), false));
    out.push_back(rx.try_recv().status == RecvStatus::Empty ? "not yet" : "ran at once");
    const auto here = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      auto r = co_await recv_async(rx, deadline_after(10s));
      out.push_back(!r ? std::string(recv_status_text(r.status)) : *r == here ? "same thread" : "other thread");
    }
    co_return out;
  };
  const std::vector<std::string> expected{"not yet", "same thread", "same thread", "channel closed"};
  EXPECT_EQ(spawn(caller()).join(), expected);
  EXPECT_EQ(block_on(caller()), expected);
  EXPECT_THROW(spawn_here(report_thread({}, false)), zuv::Error);
}

TEST(EventLoop, WakeUpsFromOtherThreadsRunInPostOrder) {
  EventLoop loop;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool done = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post_job([&, t, i] {
          seen[t].push_back(i);
          if (++total == kThreads * kEach) done = true;
        });
        if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // the loop goes to sleep between bursts
      }
    });
  loop.run_until(done);
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(EventLoop, WatchesDescriptorsAndDisarmedTimersNeverFire) {
  EventLoop loop;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct Reader final : IoWatch {
    int fd;
    EventLoop* loop;
    bool* done;
    std::uint64_t got = 0;
    void on_io(std::uint32_t) override {
      std::uint64_t v = 0;
      if (::read(fd, &v, sizeof v) == sizeof v) got += v;
      if (got >= 3) {
        loop->unwatch(*this);
        *done = true;
      }
    }
  };
  struct Flag final : LoopTimer {
    bool fired = false;
    void on_timer() override { fired = true; }
  };
  bool done = false;
  Reader reader;
  reader.fd = fd;
  reader.loop = &loop;
  reader.done = &done;
  Flag disarmed, kept;
  loop.post_job([&] {
    loop.watch(reader, fd, EPOLLIN);
    loop.arm(disarmed, Clock::now() + 1ms);
    loop.arm(kept, Clock::now() + 1ms);
    loop.disarm(disarmed);
  });
  std::thread writer([fd] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
  });
  loop.run_until(done);
  writer.join();
  ::close(fd);
  EXPECT_EQ(reader.got, 3u);
  EXPECT_TRUE(kept.fired);
  EXPECT_FALSE(disarmed.fired);
}

TEST(BlockingCheck, CatchesBlockingWaitsOnAWorker) {
  std::mutex mu;
  std::vector<std::string> caught;
  test_seam::set_blocking_check([&](const char* what) {
    std::lock_guard lk(mu);
    caught.push_back(what);
  });
  auto [tx, rx] = channel<int>(1);
  tx.send(1);
  auto blocking = [](Receiver<int>& rx) -> Async<void> {
    rx.recv();                                // a blocking receive (a value is there: it returns)
    spawn([] { return 1; }).join();           // a blocking join
    CancellationToken().wait(deadline_after(1ms));
    co_return;
  };
  spawn(blocking(rx)).join();
  // The same waits on a thread of the blocking pool are fine.
  tx.send(2);
  spawn([&] { rx.recv(); }).join();
  test_seam::set_blocking_check({});
  EXPECT_EQ(caught, (std::vector<std::string>{"a channel receive", "Task::wait", "CancellationToken::wait"}));
}

// A blocking receive (a value is there: it returns) on a worker, twice, then a blocking join.
int blocking_waits_on_a_worker() {
  auto [tx, rx] = channel<int>(2);
  tx.send(1);
  tx.send(2);
  auto blocking = [](Receiver<int>& rx) -> Async<int> {
    int got = 0;
    for (int i = 0; i < 2; ++i) got += *rx.recv();
    got += spawn([] { return 10; }).join();
    co_return got;
  };
  return spawn(blocking(rx)).join();
}

// Sets ZUV_BLOCKING_CHECK for the check's next reading of it, and restores
// the variable and the check afterwards.
class BlockingCheckEnv {
 public:
  BlockingCheckEnv() {
    if (const char* v = std::getenv(kName)) saved_ = v;
  }
  ~BlockingCheckEnv() {
    if (saved_) ::setenv(kName, saved_->c_str(), 1);
    else ::unsetenv(kName);
    test_seam::set_blocking_check({});
  }
  void set(const char* value) {
    ::setenv(kName, value, 1);
    test_seam::set_blocking_check({});
  }

 private:
  static constexpr const char* kName = "ZUV_BLOCKING_CHECK";
  std::optional<std::string> saved_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BlockingCheckDeathTest, TheTestFormAbortsAtTheFirstBlockingWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockingCheckEnv env;
  EXPECT_DEATH(
      {
        env.set("1");
        blocking_waits_on_a_worker();
      },
      "a channel receive on a runtime worker thread, which must never block");
  // The form a debug or sanitizer build has without the variable.
  EXPECT_DEATH(
      {
        test_seam::set_blocking_check_form(detail::BlockingCheckForm::Abort);
        blocking_waits_on_a_worker();
      },
      "a channel receive on a runtime worker thread");
}

TEST(BlockingCheck, TheOtherFormReportsEachKindOfWaitOnceAndGoesOn) {
  BlockingCheckEnv env;
  std::vector<log::Record> logged;
  std::mutex mu;
  log::test_seam::set_sink(
      [&](const log::Record& r) {
        std::lock_guard lk(mu);
        logged.push_back(r);
      },
      log::Level::Warn);
  test_seam::set_blocking_check_form(detail::BlockingCheckForm::Report);
  ::testing::internal::CaptureStderr();
  const int first = blocking_waits_on_a_worker();
  const int second = blocking_waits_on_a_worker();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  log::test_seam::set_sink({});
  EXPECT_EQ(first, 13);
  EXPECT_EQ(second, 13);
  EXPECT_EQ(occurrences(reported, "zuv-code: a channel receive on a runtime worker thread"), 1u) << reported;
  EXPECT_EQ(occurrences(reported, "zuv-code: Task::wait on a runtime worker thread"), 1u) << reported;
  EXPECT_EQ(occurrences(reported, "\n"), 2u) << reported;
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  ASSERT_EQ(logged[0].fields.size(), 1u);
  EXPECT_EQ(logged[0].fields[0].key, "wait");
  EXPECT_EQ(std::get<std::string>(logged[0].fields[0].value), "a channel receive");

  // ZUV_BLOCKING_CHECK=0: neither a report nor an abort.
  env.set("0");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(blocking_waits_on_a_worker(), 13);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zuv::platform
