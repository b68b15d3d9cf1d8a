// The command queue and its scheduler: order, concurrency limits, rate
// limits, boosts, retries with their events, time-outs, pressure.
#include <gtest/gtest.h>

#include <thread>

#include "lane/command_queue.hpp"
#include "lane_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zuv_lane;
using namespace zuv_lane::testing;
namespace zp = zuv::platform;

// Drives a command queue and uses its events as a trace of what the scheduler did. The fixture
// owns the emitter and one receiver subscribed before any command is submitted. Tests of order and
// limits call schedule_next by hand, one tick at a time, while tests of retries and time-outs
// start the scheduler and block on events or outcomes. A command's result arrives on the receiver
// that submit returned; drain and read_until both consume the one shared event stream, so an event
// read by one is gone for the other.
LaneConfig lane_config(std::size_t max_concurrency, std::uint32_t max_retries = 0) {
  LaneConfig c;
  c.max_concurrency = max_concurrency;
  c.retry_policy = RetryPolicy{1ms, 1s, 2.0, max_retries};
  return c;
}

// Waits until the lane has nothing running.
void wait_idle(const CommandQueue& q, const std::string& lane) {
  // Polls for at least a second (500 sleeps of 2 ms) before the assertion fails. The assertion
  // leaves only this helper, so the calling test goes on after a failure.
  for (int i = 0; i < 500 && q.status().at(lane).active != 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(q.status().at(lane).active, 0u);
}

std::vector<std::string> started_lanes(const std::vector<LaneEvent>& events) {
  std::vector<std::string> out;
  // sizeof counts the terminating null, 22 for a 21-character type, and so also skips the space
  // that describe puts before the lane: "queue.command.started a" yields "a". An event without a
  // lane_id would make substr throw.
  for (const auto& e : events)
    if (e.event_type == "queue.command.started") out.push_back(describe(e).substr(sizeof("queue.command.started")));
  return out;
}

struct QueueTest : ::testing::Test {
  EventEmitter events{1000};
  // Declared after the emitter because members are initialised in order and this one subscribes to
  // it.
  zp::BroadcastReceiver<LaneEvent> rx = events.subscribe();

  // Takes what has already arrived and never waits, so a second call returns only events sent
  // since the first.
  std::vector<LaneEvent> drain() {
    std::vector<LaneEvent> out;
    while (auto r = rx.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST_F(QueueTest, SubmissionRefusals) {
  auto q = CommandQueue::create(events);
  q->register_lane(Lane::create("a", lane_config(1), 1));
  try {
    q->submit("xyz", instant());
    FAIL() << "no error";
  } catch (const LaneError& e) {
    EXPECT_EQ(e.variant(), LaneError::Kind::LaneNotFound);
    EXPECT_EQ(e.message(), "Lane not found: xyz");
  }
  // Lane "a" is registered, so the refusal that follows can only come from the shutdown and not
  // from the lane lookup.
  q->shutdown();
  EXPECT_TRUE(q->is_shutting_down());
  try {
    q->submit("a", instant());
    FAIL() << "no error";
  } catch (const LaneError& e) {
    EXPECT_EQ(e.variant(), LaneError::Kind::ShutdownInProgress);
  }
  // A refused submission must leave no submitted event behind.
  EXPECT_TRUE(drain().empty());
}

TEST_F(QueueTest, OneStartPerTickAndTheConcurrencyLimitHolds) {
  // The scheduler is not started here, so a command starts only inside an explicit schedule_next
  // call.
  auto q = CommandQueue::create(events);
  q->register_lane(Lane::create("a", lane_config(1), 1));
  Gate gate;
  auto first = q->submit("a", gate.command(1));
  auto second = q->submit("a", instant(2));
  q->schedule_next();
  q->schedule_next();  // the slot is taken: nothing starts
  EXPECT_EQ(started_lanes(drain()).size(), 1u);
  // One command waits and one runs; the last two figures are the lane's minimum and maximum
  // concurrency.
  EXPECT_EQ(q->status().at("a"), (LaneStats{1, 1, 1, 1}));
  gate.open.cancel();
  EXPECT_EQ(std::get<zuv::Value>(await(first)), 1);
  // An outcome in hand does not prove the slot is free. With no scheduler running, a tick that
  // came too early would start nothing and the second command would never run.
  wait_idle(*q, "a");
  q->schedule_next();
  EXPECT_EQ(std::get<zuv::Value>(await(second)), 2);

  // With room for ten, five waiting commands still start one tick at a time.
  q->register_lane(Lane::create("wide", lane_config(10), 1));
  std::vector<zp::OneshotReceiver<CommandResult>> rxs;
  for (int i = 0; i < 5; ++i) rxs.push_back(q->submit("wide", instant(i)));
  // Discards the start of the second command on "a", which would otherwise be listed before
  // "wide".
  drain();
  q->schedule_next();
  EXPECT_EQ(started_lanes(drain()), std::vector<std::string>{"wide"});
}

TEST_F(QueueTest, LanesAreServedByPriorityBoostAndRateLimit) {
  auto q = CommandQueue::create(events);
  q->register_lane(Lane::create("urgent", lane_config(10), 1));
  q->register_lane(Lane::create("late", lane_config(10), 5));
  // The lane with the larger number is filled first, so the expected order cannot come from the
  // order of submission.
  for (int i = 0; i < 2; ++i) q->submit("late", instant());
  for (int i = 0; i < 2; ++i) q->submit("urgent", instant());
  for (int i = 0; i < 4; ++i) q->schedule_next();
  EXPECT_EQ(started_lanes(drain()), (std::vector<std::string>{"urgent", "urgent", "late", "late"}));

  // A lane of priority 5 whose front command is past its boost deadline ranks as 0.
  auto boosted = lane_config(10);
  boosted.priority_boost = boost::PriorityBoostConfig::standard(1ms);
  // Registering the name again puts the boosted lane in place of the plain one; its earlier
  // commands have already started.
  q->register_lane(Lane::create("late", std::move(boosted), 5));
  q->submit("late", instant());
  // 5 ms is well past the 1 ms deadline, so "late" ranks 0 and beats "urgent" at 1. Once its only
  // command has started, the lane is empty and the next tick serves "urgent".
  std::this_thread::sleep_for(5ms);
  q->submit("urgent", instant());
  q->schedule_next();
  q->schedule_next();
  EXPECT_EQ(started_lanes(drain()), (std::vector<std::string>{"late", "urgent"}));

  // A lane whose limiter refuses is skipped and the next lane starts in the same tick.
  q->register_lane(Lane::create("late", lane_config(10), 5));
  auto limited = lane_config(10);
  // One permit an hour means no refill can arrive while the test runs.
  limited.rate_limit = RateLimit{1, 1h};
  q->register_lane(Lane::create("urgent", std::move(limited), 1));
  q->submit("urgent", instant());
  q->submit("urgent", instant());
  q->submit("late", instant());
  // The first tick spends the only permit on "urgent", the second is refused there and starts
  // "late", and the third finds "urgent" refused and "late" empty, so it starts nothing.
  q->schedule_next();
  q->schedule_next();
  q->schedule_next();
  EXPECT_EQ(started_lanes(drain()), (std::vector<std::string>{"urgent", "late"}));
  // The refused command stays in its lane rather than being dropped.
  EXPECT_EQ(q->status().at("urgent").pending, 1u);
}

TEST_F(QueueTest, APermitIsSpentOnlyWhenACommandStarts) {
  auto q = CommandQueue::create(events);
  auto limited = lane_config(1);
  // Two permits an hour is one per half hour, so the test sees just the two it begins with.
  limited.rate_limit = RateLimit{2, 1h};
  q->register_lane(Lane::create("a", std::move(limited), 1));
  // Idle ticks, and ticks while the one slot is taken, leave the bucket full.
  for (int i = 0; i < 5; ++i) q->schedule_next();
  Gate gate;
  auto first = q->submit("a", gate.command(1));
  auto second = q->submit("a", instant(2));
  auto third = q->submit("a", instant(3));
  // The first of these ticks starts the gated command and the other four find the slot taken. If
  // those four spent permits, the second command could not start later.
  for (int i = 0; i < 5; ++i) q->schedule_next();
  EXPECT_EQ(started_lanes(drain()).size(), 1u);
  gate.open.cancel();
  await(first);
  wait_idle(*q, "a");
  q->schedule_next();
  EXPECT_EQ(std::get<zuv::Value>(await(second)), 2);
  wait_idle(*q, "a");
  // Two permits for two starts: the third waits for the refill.
  q->schedule_next();
  // The earlier drain took the first start, so this counts only the second command; a third start
  // would make it two.
  EXPECT_EQ(started_lanes(drain()).size(), 1u);
  EXPECT_EQ(q->status().at("a").pending, 1u);
}

TEST_F(QueueTest, RetriesThenDeadLettersWithTheirEvents) {
  auto q = CommandQueue::create(events, 10);
  // Three retries after the first run make four runs, with delays of 1, 2 and 4 ms.
  q->register_lane(Lane::create("a", lane_config(1, 3), 1));
  q->start_scheduler();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto result = q->submit("a", failing("boom", runs));
  // The failed event closes the sequence, so reading up to it collects the whole history of the
  // command.
  auto got = read_until(rx, "queue.command.failed");
  // A retry event carries the number of the retry to come. The fourth failure has no retry left
  // and gives the dead letter and the failed event instead.
  EXPECT_EQ(describe_all(got), (std::vector<std::string>{
                                   "queue.command.submitted a", "queue.command.started a",
                                   "queue.command.retry a 1", "queue.command.started a",
                                   "queue.command.retry a 2", "queue.command.started a",
                                   "queue.command.retry a 3", "queue.command.started a",
                                   "queue.command.dead_lettered a", "queue.command.failed a"}));
  const auto& failed = std::get<EventMap>(got.back().payload);
  EXPECT_EQ(failed.at("error"), "Command execution error: boom");
  EXPECT_EQ(runs->load(), 4);
  auto outcome = await(result);
  ASSERT_TRUE(std::holds_alternative<LaneError>(outcome));
  EXPECT_EQ(std::get<LaneError>(outcome).message(), "Command execution error: boom");
  auto letters = q->dead_letters()->list();
  ASSERT_EQ(letters.size(), 1u);
  // Attempts count runs, not retries: one first run plus three.
  EXPECT_EQ(letters[0].attempts, 4u);
  EXPECT_EQ(letters[0].command_type, "failing");
  EXPECT_EQ(letters[0].error, "Command execution error: boom");
  // got[1] is the first start, so the command keeps its id through all its retries.
  EXPECT_EQ(letters[0].command_id, std::get<EventMap>(got[1].payload).at("command_id"));
}

TEST_F(QueueTest, ARefusalIsFinalWithoutRetries) {
  auto q = CommandQueue::create(events, 10);
  // The lane would allow three retries, so a single run shows that the kind of error decided it.
  q->register_lane(Lane::create("a", lane_config(1, 3), 1));
  q->start_scheduler();
  std::atomic<int> runs{0};
  auto result = q->submit("a", std::make_unique<FnCommand>("refused", [&](const auto&) -> zuv::Value {
                            ++runs;
                            throw LaneError::command_refused("not allowed");
                          }));
  auto got = read_until(rx, "queue.command.failed");
  EXPECT_EQ(describe_all(got), (std::vector<std::string>{"queue.command.submitted a", "queue.command.started a",
                                                         "queue.command.dead_lettered a", "queue.command.failed a"}));
  auto outcome = await(result);
  // The refusal reaches the caller under the same text prefix as an ordinary command error.
  EXPECT_EQ(std::get<LaneError>(outcome).message(), "Command execution error: not allowed");
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(q->dead_letters()->list().size(), 1u);
  EXPECT_EQ(q->dead_letters()->list()[0].attempts, 1u);
}

TEST_F(QueueTest, ARetryQueuesBehindCommandsSubmittedDuringItsDelay) {
  auto q = CommandQueue::create(events);
  auto cfg = lane_config(1, 1);
  // Long enough for the test to submit another command while the failed one is still waiting out
  // its delay.
  cfg.retry_policy.initial_delay = 200ms;
  q->register_lane(Lane::create("a", std::move(cfg), 1));
  q->start_scheduler();
  std::atomic<int> runs{0};
  auto flaky = q->submit("a", std::make_unique<FnCommand>("flaky", [&](const auto&) -> zuv::Value {
                           // An ordinary command error may be retried, unlike a refusal; the
                           // second run finds the counter at 1 and succeeds.
                           if (runs++ == 0) throw LaneError::command_error("once");
                           return "flaky";
                         }));
  // Reading up to the retry event also consumes the first start of "flaky", so the list built
  // below holds only later starts.
  read_until(rx, "queue.command.retry");
  auto other = q->submit("a", instant("other", "other"));
  // Waits for two completions, so that both starts are in the list whatever their order.
  auto got = read_until(rx, "queue.command.completed", 2);
  std::vector<std::string> types;
  for (const auto& e : got)
    if (e.event_type == "queue.command.started") types.push_back(std::get<EventMap>(e.payload).at("command_type"));
  EXPECT_EQ(types, (std::vector<std::string>{"other", "flaky"}));
  EXPECT_EQ(std::get<zuv::Value>(await(flaky)), "flaky");
  EXPECT_EQ(std::get<zuv::Value>(await(other)), "other");
}

TEST_F(QueueTest, ATimeOutCancelsTheCommandAndFailsItWithoutWaitingForIt) {
  auto q = CommandQueue::create(events, 10);
  auto cfg = lane_config(1);
  cfg.timeout = 50ms;
  q->register_lane(Lane::create("a", std::move(cfg), 1));
  q->start_scheduler();
  // The lambda copies both tokens, and a copy shares its state with the original. That lets the
  // test see the cancellation and release the command from outside.
  zp::CancellationToken seen;
  zp::CancellationToken release;
  auto result = q->submit("a", std::make_unique<FnCommand>("slow", [seen, release](const auto& cancel) {
                            // Marks seen only if the wait ended by cancellation, not by its own 5
                            // s limit.
                            if (cancel.wait(zp::deadline_after(5s))) seen.cancel();
                            // Stays a little after being cancelled: the outcome must not wait for it.
                            release.wait(zp::deadline_after(5s));
                            return zuv::Value("late");
                          }));
  auto start = zp::Clock::now();
  auto outcome = await(result);
  // The command is still blocked on release at this point, so a prompt result shows that the
  // time-out did not wait for it.
  EXPECT_LT(zp::Clock::now() - start, 2s);
  ASSERT_TRUE(std::holds_alternative<LaneError>(outcome));
  EXPECT_EQ(std::get<LaneError>(outcome).variant(), LaneError::Kind::Timeout);
  EXPECT_EQ(std::get<LaneError>(outcome).message(), "Command timed out after 50ms");
  EXPECT_TRUE(seen.wait(zp::deadline_after(5s)));
  auto got = read_until(rx, "queue.command.timeout");
  EXPECT_EQ(std::get<EventMap>(got.back().payload).at("error"), "Command timed out after 50ms");
  // The lane allows no retries, so the first time-out is already final.
  EXPECT_EQ(q->dead_letters()->list().at(0).error, "Command timed out after 50ms");
  // Lets the command return "late"; the pause that follows gives a wrongly reported completion
  // time to show up.
  release.cancel();
  // The late outcome changes nothing: no completion is reported.
  std::this_thread::sleep_for(50ms);
  for (const auto& e : drain()) EXPECT_NE(e.event_type, "queue.command.completed");
}

TEST_F(QueueTest, ATimedOutRunIsRetriedWithAFreshToken) {
  auto q = CommandQueue::create(events);
  auto cfg = lane_config(1, 1);
  cfg.timeout = 30ms;
  q->register_lane(Lane::create("a", std::move(cfg), 1));
  q->start_scheduler();
  std::atomic<int> runs{0};
  auto result = q->submit("a", std::make_unique<FnCommand>("slow-once", [&](const auto& cancel) -> zuv::Value {
                            if (runs++ == 0) {
                              cancel.wait(zp::deadline_after(5s));
                              // This error comes after the time-out has already failed the run. It
                              // must not count as another failure, since the lane has just one
                              // retry.
                              throw LaneError::other("stopped");
                            }
                            // A token carried over from the first run would already be cancelled
                            // here.
                            EXPECT_FALSE(cancel.is_cancelled());
                            return "second";
                          }));
  EXPECT_EQ(std::get<zuv::Value>(await(result)), "second");
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(QueueTest, PressureIsReportedOncePerEpisode) {
  auto q = CommandQueue::create(events);
  auto cfg = lane_config(1);
  cfg.pressure_threshold = 3;
  q->register_lane(Lane::create("a", std::move(cfg), 1));
  Gate gate;
  std::vector<zp::OneshotReceiver<CommandResult>> rxs;
  for (int i = 0; i < 2; ++i) rxs.push_back(q->submit("a", gate.command()));
  q->schedule_next();  // 2 waiting: below the threshold; one starts
  // The first tick left one waiting and one running; these two bring the waiting count to 3, and
  // reaching the threshold is enough.
  rxs.push_back(q->submit("a", gate.command()));
  rxs.push_back(q->submit("a", gate.command()));
  q->schedule_next();  // 3 waiting: pressure
  // The slot is taken, so three still wait. The second tick sees the same pressure and must not
  // report it again.
  q->schedule_next();
  auto events_of = [](const std::vector<LaneEvent>& es) {
    std::vector<std::string> out;
    for (const auto& e : es)
      if (e.event_type.rfind("queue.lane.", 0) == 0) out.push_back(e.event_type);
    return out;
  };
  EXPECT_EQ(events_of(drain()), std::vector<std::string>{"queue.lane.pressure"});
  // Opens the gate for the commands not yet started too, so each ends soon after its tick.
  gate.open.cancel();
  // Draining below the threshold reports nothing; the empty lane reports idle.
  for (int i = 0; i < 3; ++i) {
    wait_idle(*q, "a");
    // The waiting count goes 3, 2, 1, 0. Even the tick that starts the last command reports no
    // idle; that comes on the next tick, once the command has ended.
    q->schedule_next();
    EXPECT_TRUE(events_of(drain()).empty()) << i;
  }
  wait_idle(*q, "a");
  q->schedule_next();
  EXPECT_EQ(events_of(drain()), std::vector<std::string>{"queue.lane.idle"});
  for (auto& r : rxs) EXPECT_TRUE(std::holds_alternative<zuv::Value>(await(r)));
}

TEST_F(QueueTest, ACommandWhoseCallerLeftStillRunsAndIsReported) {
  auto q = CommandQueue::create(events);
  q->register_lane(Lane::create("a", lane_config(1), 1));
  q->start_scheduler();
  std::atomic<bool> ran{false};
  {
    // The receiver dies at the end of this block, possibly before the command has started.
    auto dropped = q->submit("a", std::make_unique<FnCommand>("x", [&](const auto&) {
      ran = true;
      return zuv::Value(1);
    }));
  }
  read_until(rx, "queue.command.completed");
  EXPECT_TRUE(ran.load());
}

TEST_F(QueueTest, ManyCommandsOverSeveralLanesAllFinish) {
  auto q = CommandQueue::create(events);
  q->register_lane(Lane::create("a", lane_config(2), 1));
  q->register_lane(Lane::create("b", lane_config(3, 1), 2));
  q->start_scheduler();
  std::vector<zp::OneshotReceiver<CommandResult>> rxs;
  std::vector<std::thread> submitters;
  std::mutex mu;
  for (int t = 0; t < 4; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Odd threads feed "a" and even ones "b", ten commands each.
        auto r = q->submit(t % 2 ? "a" : "b", instant(t * 10 + i));
        // Guards only the vector. The submit call stays outside the lock so that the threads
        // really submit at the same time.
        std::lock_guard lk(mu);
        rxs.push_back(std::move(r));
      }
    });
  for (auto& s : submitters) s.join();
  for (auto& r : rxs) EXPECT_TRUE(std::holds_alternative<zuv::Value>(await(r)));
}

TEST_F(QueueTest, DroppingTheQueueEndsItsSchedulerAndClosesWaitingReceivers) {
  auto q = CommandQueue::create(events);
  auto cfg = lane_config(1, 1);
  // The lane's policy still caps delays at 1 s, so the retry waits 1 s and the queue has to be
  // dropped within that time.
  cfg.retry_policy.initial_delay = 10s;
  q->register_lane(Lane::create("a", std::move(cfg), 1));
  q->start_scheduler();
  auto retried = q->submit("a", failing("boom"));
  read_until(rx, "queue.command.retry");
  // Makes sure no run is in progress, so the command is only waiting for its retry when the queue
  // goes.
  wait_idle(*q, "a");
  q.reset();
  auto r = retried.recv(zp::deadline_after(5s));
  // Closed means the sending side went away without an outcome; a receiver left hanging would end
  // with another status after 5 s.
  EXPECT_EQ(r.status, zp::RecvStatus::Closed);
}

}  // namespace
