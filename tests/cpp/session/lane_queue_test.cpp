// The session lane queue: its four lanes, command ids, handler modes
// (internal, external, hybrid), external tasks answered, timed out or
// answered twice, statistics and the store directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "agent/event.hpp"
#include "base/base.hpp"
#include "lane/error.hpp"
#include "platform/await.hpp"
#include "session/lane_queue.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::session_lane_queue {
namespace {

using namespace std::chrono_literals;
using queue::CommandFailure;
using queue::CommandOutcome;
using queue::SessionLane;
using queue::TaskHandlerMode;

// Turns a plain function into a queue command, so each test can state in place what the work does.
// The payload is what an external handler gets to see, and is an empty object unless given.
class FnCommand : public queue::SessionCommand {
 public:
  explicit FnCommand(std::function<Value(const platform::CancellationToken&)> fn, Value payload = Value::object())
      : fn_(std::move(fn)), payload_(std::move(payload)) {}
  // The work may block (on a token): on the blocking pool.
  platform::Async<Value> execute(const platform::CancellationToken& c) override {
    // The lambda refers to this object and to the token, so both must live until the awaited work
    // ends. The token is passed on so that a blocking function can notice that it was cancelled.
    co_return co_await platform::on_blocking_pool([this, &c] { return fn_(c); });
  }
  std::string command_type() const override { return "fn"; }
  Value payload() const override { return payload_; }

 private:
  std::function<Value(const platform::CancellationToken&)> fn_;
  Value payload_;
};

// The value is copied into the function and returned on each run, so a retried command gives the
// same result.
std::unique_ptr<queue::SessionCommand> value_of(Value v) {
  return std::make_unique<FnCommand>([v](const auto&) { return v; });
}

// Waits at most 20 seconds, so an outcome that does not arrive shows as a failed comparison
// instead of a test that hangs.
CommandOutcome wait(platform::OneshotReceiver<CommandOutcome>& rx) {
  auto got = rx.recv(platform::deadline_after(20s));
  if (!got) return CommandFailure{"no outcome", false};
  return std::move(*got);
}

// A success is returned as "value" and its JSON, so a test that expected a failure prints what it
// got instead.
std::string failure_text(const CommandOutcome& o) {
  auto* f = std::get_if<CommandFailure>(&o);
  return f ? f->message : "value " + std::get<Value>(o).dump();
}

// The types of the external-task events seen so far, with their task ids.
struct Events {
  // Must be subscribed before the commands are submitted, or their first events could be missed.
  platform::BroadcastReceiver<tools::AgentEventPtr> rx;
  std::vector<std::pair<std::string, std::string>> seen;  // type, task id
  void drain() {
    // Takes what has arrived and does not wait, so tests first wait for the outcome and then
    // drain. Events of other kinds are dropped.
    while (auto e = rx.try_recv()) {
      const auto& ev = **e;
      if (auto* p = std::get_if<agent::events::ExternalTaskPending>(&ev.value)) seen.emplace_back("pending", p->task_id);
      if (auto* c = std::get_if<agent::events::ExternalTaskCompleted>(&ev.value))
        seen.emplace_back(c->success ? "completed ok" : "completed failed", c->task_id);
    }
  }
};

class SessionQueueTest : public ::testing::Test {
 protected:
  tools::AgentEventSender events{256};
  // Read when make() creates the queue, so tests set it first; handlers can still be changed
  // afterwards with set_lane_handler.
  queue::SessionQueueConfig config;

  std::shared_ptr<SessionLaneQueue> make(bool start = true) {
    auto q = SessionLaneQueue::create("s", config, events);
    if (start) q->start();
    return q;
  }
  // Waits until `n` external tasks wait.
  static std::vector<queue::ExternalTask> pending(SessionLaneQueue& q, std::size_t n) {
    auto until = platform::Clock::now() + 10s;
    for (;;) {
      auto tasks = q.pending_external_tasks();
      if (tasks.size() >= n || platform::Clock::now() > until) return tasks;
      std::this_thread::sleep_for(2ms);
    }
  }
};

TEST_F(SessionQueueTest, LanesIdsStatsAndHandlerDefaults) {
  config.query_max_concurrency = 7;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::Hybrid, 5};
  // Settings the session queue does not read change nothing.
  config.rate_limit = queue::RateLimitConfig{"x", 1};
  config.lane_timeouts[SessionLane::Query] = 1;
  auto q = make();
  auto stats = q->stats();
  EXPECT_EQ(stats.total_pending + stats.total_active + stats.external_pending, 0u);
  ASSERT_EQ(stats.lanes.size(), 4u);
  EXPECT_EQ(stats.lanes.at("Control").max_concurrency, 2u);
  EXPECT_EQ(stats.lanes.at("Query").max_concurrency, 7u);
  EXPECT_EQ(stats.lanes.at("Query").handler_mode, TaskHandlerMode::Hybrid);
  EXPECT_EQ(stats.lanes.at("Generate").max_concurrency, 1u);
  // With nothing set, a lane runs its commands inside the process, with a handler limit of 60000
  // ms.
  EXPECT_EQ(q->get_lane_handler(SessionLane::Execute), (queue::LaneHandlerConfig{TaskHandlerMode::Internal, 60000}));
  EXPECT_TRUE(q->dead_letters().empty());
  EXPECT_FALSE(q->metrics_snapshot().has_value());
  // Answering an id that is not waiting gives false rather than an exception.
  EXPECT_FALSE(q->complete_external_task("s-9", {true, 1, std::nullopt}));
  // An empty batch gives no receivers and uses up no id: the first command below is still "s-1".
  EXPECT_TRUE(q->submit_batch(SessionLane::Query, {}).empty());

  // Internal: the value comes back unchanged and nothing is announced.
  Events ev{q->subscribe(), {}};
  // The lane follows from the tool's name. "grep" goes to Query, as the events of its Hybrid
  // handler show.
  auto rx = q->submit_by_tool("grep", value_of(Value{{"n", 1}}));
  EXPECT_EQ(std::get<Value>(wait(rx)), (Value{{"n", 1}}));
  ev.drain();
  // Query is Hybrid here: announced before, completed after.
  ASSERT_EQ(ev.seen.size(), 2u);
  // An id is the session id given to create, a dash and a count that starts at 1.
  EXPECT_EQ(ev.seen[0], (std::pair<std::string, std::string>{"pending", "s-1"}));
  EXPECT_EQ(ev.seen[1].first, "completed ok");
  // The command has already finished inside the process, so there is no task left to answer.
  EXPECT_FALSE(q->complete_external_task("s-1", {true, 1, std::nullopt}));
}

TEST_F(SessionQueueTest, ExternalTasksAnsweredInOrderAndOnlyOnce) {
  // All five tasks must be out at the same time. Under the default limit of 2 the lane could not
  // hold them together, and the wait for five would run out.
  config.control_max_concurrency = 8;
  auto q = make();
  q->set_lane_handler(SessionLane::Control, {TaskHandlerMode::External, 5000});
  Events ev{q->subscribe(), {}};
  std::vector<platform::OneshotReceiver<CommandOutcome>> rxs;
  // The receivers are kept in order of submission: "s-1" and "s-2" from here, then "s-3" to "s-5"
  // from the batch.
  rxs.push_back(q->submit(SessionLane::Control, value_of(0)));
  rxs.push_back(q->submit(SessionLane::Control, value_of(0)));
  std::vector<std::unique_ptr<queue::SessionCommand>> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(std::make_unique<FnCommand>([](const auto&) { return Value(0); },
                                                                          Value{{"i", i}}));
  for (auto& rx : q->submit_batch(SessionLane::Control, std::move(batch))) rxs.push_back(std::move(rx));

  auto tasks = pending(*q, 5);
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(q->stats().external_pending, 5u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.lane, SessionLane::Control);
    EXPECT_EQ(t.timeout_ms, 5000u);
    EXPECT_LE(t.remaining_ms(), 5000u);
    // Two ids went before the batch, so its second command, with i = 1, is "s-4". The task is
    // looked up by id because the order of the list is not relied on.
    if (t.task_id == "s-4") {
      EXPECT_EQ(t.payload, (Value{{"i", 1}}));
    }
  }
  // Answered from last to first, so results must be matched by id and not by arrival. Task "s-3"
  // gets 30, which has to reach rxs[2].
  for (int i = 5; i >= 1; --i) EXPECT_TRUE(q->complete_external_task("s-" + std::to_string(i), {true, i * 10, {}}));
  EXPECT_FALSE(q->complete_external_task("s-3", {true, 1, std::nullopt}));  // answered already
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<Value>(wait(rxs[i])), Value((i + 1) * 10)) << i;
  EXPECT_TRUE(q->pending_external_tasks().empty());
  ev.drain();
  int completed = 0;
  for (const auto& [type, id] : ev.seen) completed += type == "completed ok";
  // The refused second answer to "s-3" must not have been announced as a completion.
  EXPECT_EQ(completed, 5);
}

TEST_F(SessionQueueTest, ExternalFailureRunsAgainUnderTheSameId) {
  auto q = make();
  q->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::External, 5000});
  Events ev{q->subscribe(), {}};
  auto rx = q->submit(SessionLane::Execute, value_of(0));
  ASSERT_EQ(pending(*q, 1).size(), 1u);
  // The call returns true because the answer was accepted, even though it reports a failure.
  EXPECT_TRUE(q->complete_external_task("s-1", {false, Value(), std::nullopt}));
  // The retry hands the task out again, under its old id.
  auto again = platform::Clock::now() + 5s;
  while (platform::Clock::now() < again) {
    ev.drain();
    // Counts the hand-outs by their events, since the list of waiting tasks looks the same for the
    // first and the second.
    if (std::count(ev.seen.begin(), ev.seen.end(), std::pair<std::string, std::string>{"pending", "s-1"}) == 2) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(pending(*q, 1).size(), 1u);
  EXPECT_TRUE(q->complete_external_task("s-1", {true, "late", std::nullopt}));
  // The receiver gets one outcome, that of the retry; the first failure shows just in the events.
  EXPECT_EQ(std::get<Value>(wait(rx)), Value("late"));
  ev.drain();
  EXPECT_EQ(ev.seen[0].first, "pending");
  EXPECT_EQ(ev.seen[1].first, "completed failed");
}

TEST_F(SessionQueueTest, ExternalTimeOutsHandlerLimitAndLaneLimit) {
  struct Case {
    std::uint64_t handler_ms;
    std::optional<std::uint64_t> lane_ms;
    std::string error;
  };
  // Two limits apply to an external task, the handler's and the lane's, and the shorter ends it.
  // The second case has 60000 ms against 50 ms, so the message names 50.
  const Case cases[] = {{60, std::nullopt, "Command timed out after 60ms"},
                        {60000, 50, "Command timed out after 50ms"}};
  for (const auto& c : cases) {
    config.default_timeout_ms = c.lane_ms;
    config.enable_dlq = true;
    auto q = make();
    q->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::External, c.handler_ms});
    Events ev{q->subscribe(), {}};
    auto rx = q->submit(SessionLane::Execute, value_of(0));
    auto out = wait(rx);
    EXPECT_EQ(failure_text(out), c.error);
    // The task had been handed out when the time ran out, so work may have been done and the
    // failure must say that it ran.
    EXPECT_TRUE(std::get<CommandFailure>(out).ran);
    // The given-up run takes its entry out just after the outcome is settled.
    auto until = platform::Clock::now() + 2s;
    while (!q->pending_external_tasks().empty() && platform::Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(q->pending_external_tasks().empty()) << c.error;
    ev.drain();
    // A run that times out announces no completion, so the four events are the four hand-outs.
    EXPECT_EQ(ev.seen.size(), 4u) << "one hand-out per run: " << c.error;
    auto letters = q->dead_letters();
    ASSERT_EQ(letters.size(), 1u);
    // The first run and three retries make four attempts. The letter names the lane by its id in
    // the lower layer, where Execute is "skill".
    EXPECT_EQ(letters[0].attempts, 4u);
    EXPECT_EQ(letters[0].lane_id, "skill");
  }
}

TEST_F(SessionQueueTest, LaneTimeLimitCancelsTheCommand) {
  config.default_timeout_ms = 40;
  auto q = make();
  // Atomic because the runs count on pool threads. They hold it by reference, and the wait at the
  // end gives all four time to finish with it.
  std::atomic<int> cancelled{0};
  auto rx = q->submit(SessionLane::Query, std::make_unique<FnCommand>([&](const platform::CancellationToken& c) {
    // The wait gives true if the token is cancelled within ten seconds. The lane's limit is 40 ms,
    // so each count stands for a real cancellation and not for a wait that ran out.
    if (c.wait(platform::deadline_after(10s))) ++cancelled;
    return Value(1);
  }));
  // The outcome can be settled before the last run has noticed its cancellation, so the count is
  // polled below.
  EXPECT_EQ(failure_text(wait(rx)), "Command timed out after 40ms");
  auto until = platform::Clock::now() + 2s;
  while (cancelled.load() < 4 && platform::Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(cancelled.load(), 4);
}

TEST_F(SessionQueueTest, HybridRunsInsideAndReportsOutside) {
  auto q = make();
  q->set_lane_handler(SessionLane::Generate, {TaskHandlerMode::Hybrid, 100});
  Events ev{q->subscribe(), {}};
  std::atomic<int> runs{0};
  // Throws on each run, so the command uses up all its retries: one run and three more give the
  // count of 4.
  auto rx = q->submit(SessionLane::Generate, std::make_unique<FnCommand>([&](const auto&) -> Value {
    ++runs;
    throw Error("boom");
  }));
  EXPECT_EQ(failure_text(wait(rx)), "Command execution error: boom");
  EXPECT_EQ(runs.load(), 4);
  ev.drain();
  // Each of the four runs announces a pending task and a failed completion, which makes eight. An
  // external task that times out has just the first of the two.
  ASSERT_EQ(ev.seen.size(), 8u);
  EXPECT_EQ(ev.seen[0].first, "pending");
  EXPECT_EQ(ev.seen[1].first, "completed failed");
}

TEST_F(SessionQueueTest, CommandsWaitForStartAndFailWithTheQueue) {
  auto q = make(false);
  auto rx = q->submit(SessionLane::Control, value_of(5));
  EXPECT_EQ(q->stats().total_pending, 1u);
  // The command is counted as pending but must not run before start(), so a short wait has to end
  // without an outcome.
  EXPECT_EQ(rx.recv(platform::deadline_after(50ms)).status, platform::RecvStatus::Timeout);
  q->start();
  EXPECT_EQ(std::get<Value>(wait(rx)), Value(5));
  // A queue that goes away closes what still waits: never run.
  auto q2 = make(false);
  auto rx2 = q2->submit(SessionLane::Control, value_of(5));
  // Drops the only owner, so the queue is destroyed with the command still waiting. The receiver
  // must then get a failure and not wait for ever.
  q2.reset();
  auto out = wait(rx2);
  EXPECT_EQ(failure_text(out), "Channel closed");
  EXPECT_FALSE(std::get<CommandFailure>(out).ran);
}

// A lane that may run nothing would keep its commands, a model's read-only
// tool calls included, waiting for ever: such settings are refused.
TEST_F(SessionQueueTest, ALaneLimitOfZeroIsAConfigError) {
  // Pairs each setting with the key its error message uses. Pointers to members let one loop set
  // each field in turn.
  const std::pair<std::uint64_t queue::SessionQueueConfig::*, const char*> limits[] = {
      {&queue::SessionQueueConfig::control_max_concurrency, "controlMaxConcurrency"},
      {&queue::SessionQueueConfig::query_max_concurrency, "queryMaxConcurrency"},
      {&queue::SessionQueueConfig::execute_max_concurrency, "executeMaxConcurrency"},
      {&queue::SessionQueueConfig::generate_max_concurrency, "generateMaxConcurrency"}};
  for (const auto& [field, key] : limits) {
    // Starts from fresh settings, so one limit at a time is zero and the error can name no other
    // key.
    config = queue::SessionQueueConfig{};
    config.*field = 0;
    try {
      make();
      ADD_FAILURE() << key;
    } catch (const CodeError& e) {
      EXPECT_EQ(e.variant(), CodeError::Variant::Config);
      EXPECT_EQ(e.display(), fmt::format("Config error: {} must be at least 1", key));
    }
  }
}

TEST_F(SessionQueueTest, StorageDirectory) {
  testing::TempWorkspace ws;
  // The stream is a temporary and closes at the end of the statement, so a plain file stands where
  // the queue wants a directory.
  std::ofstream(ws.path() / "taken") << "x";
  config.storage_path = ws.path() / "taken";
  try {
    make();
    FAIL() << "no error";
  } catch (const zuv_lane::LaneError& e) {
    // Just the start is compared, since what follows depends on the system.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create storage directory: ", 0), 0u) << e.what();
  }
  // Neither "lanes" nor "store" exists yet, so the missing parent has to be created too.
  config.storage_path = ws.path() / "lanes" / "store";
  auto q = make();
  auto rx = q->submit(SessionLane::Query, value_of(1));
  EXPECT_EQ(std::get<Value>(wait(rx)), Value(1));
  // The store's rewrite follows the changes by a moment.
  std::string text;
  // Polls for up to five seconds until the file holds an empty list, meaning the finished command
  // was taken out. A file that is not there yet reads as empty text, which differs from "[]", so
  // the loop tries again.
  for (auto until = platform::Clock::now() + 5s; text != "[]" && platform::Clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::ifstream in(ws.path() / "lanes" / "store" / "commands.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "[]");
}

}  // namespace
}  // namespace zuv::session_lane_queue
