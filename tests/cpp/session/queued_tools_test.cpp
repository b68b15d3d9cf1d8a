// Tool calls on the session's lanes: the lane a tool goes to, the result
// mapped back, the fall-back rule (direct only when the queue never ran the
// command), lane time limits reaching the tool, the event relay, and calls
// waiting on their lane without a thread each.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "agent/call_relay.hpp"
#include "agent/command_lanes.hpp"
#include "platform/await.hpp"
#include "platform/runtime_test_seam.hpp"
#include "support/http_send.hpp"
#include "support/own_thread.hpp"
#include "support/proc_status.hpp"
#include "support/slow_model.hpp"
#include "agent/tool_pipeline.hpp"
#include "cpp/subagent/agent_fixture.hpp"
#include "session/lane_queue.hpp"
#include "support/log_capture.hpp"
#include "task/task.hpp"
#include "cpp/subagent/test_tools.hpp"

namespace zuv::agent::test {
namespace {

using namespace std::chrono_literals;
using queue::CommandFailure;
using queue::CommandOutcome;

// Answers every submission with a fixed outcome (or closes the receiver),
// without running anything; records the lanes asked for.
class FixedLanes : public CommandLanes {
 public:
  std::optional<CommandOutcome> answer;
  std::vector<std::string> tools;
  platform::OneshotReceiver<CommandOutcome> submit_by_tool(const std::string& tool_name,
                                                           std::unique_ptr<queue::SessionCommand>) override {
    tools.push_back(tool_name);
    auto [tx, rx] = platform::oneshot<CommandOutcome>();
    if (answer) tx.send(*answer);
    return std::move(rx);
  }
  platform::BroadcastReceiver<tools::AgentEventPtr> subscribe() const override { return events.subscribe(); }
  tools::AgentEventSender events{16};
};

// Waits until it is cancelled (counting that), or 10 s.
class WaitTool : public SimpleTool {
 public:
  WaitTool() : SimpleTool("wait") {}
  // Blocks: on a thread of its own.
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext& ctx) const override {
    co_return co_await zuv::testing::on_own_thread([&]() -> tools::ToolOutput {
      ++runs;
      if (ctx.cancel && ctx.cancel->wait(platform::deadline_after(10s))) ++cancelled;
      return tools::ToolOutput::ok("waited");
    });
  }
  mutable std::atomic<int> runs{0}, cancelled{0};
};

// Awaits its gate, holding no thread; counts the calls that reached it.
class GateTool : public SimpleTool {
 public:
  GateTool() : SimpleTool("gate") {}
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    ++waiting;
    co_await platform::cancelled_async(open);
    co_return tools::ToolOutput::ok("through");
  }
  platform::CancellationToken open;
  mutable std::atomic<int> waiting{0};
};

class QueuedToolsTest : public LoopTest {
 protected:
  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
  tools::AgentEventSender session_events{256};
  QueuedToolsTest() { exec->register_dynamic_tool(echo); }

  std::shared_ptr<session_lane_queue::SessionLaneQueue> session_queue(queue::SessionQueueConfig c = {}) {
    auto q = session_lane_queue::SessionLaneQueue::create("s", c, session_events);
    q->start();
    return q;
  }
  // A queued call's result, or the error it fails with.
  struct Outcome {
    std::optional<tools::ToolResult> result;
    std::optional<ToolError> error;
  };
  Outcome call(std::shared_ptr<CommandLanes> lanes, const std::string& tool, Value args) {
    AgentLoop loop = make_loop();
    LoopParts parts = loop.parts();
    parts.command_queue = std::move(lanes);
    try {
      return {platform::block_on(run_tool_queued(parts, tool, args, parts.tool_context)), std::nullopt};
    } catch (const std::exception& e) {
      return {std::nullopt, tool_error_of(e)};
    }
  }
  // What the model is told of the call.
  tools::ToolResult told(std::shared_ptr<CommandLanes> lanes, const std::string& tool, Value args) {
    AgentLoop loop = make_loop();
    LoopParts parts = loop.parts();
    parts.command_queue = std::move(lanes);
    return platform::block_on(run_tool_call(parts, tool, args, parts.tool_context));
  }
};

TEST_F(QueuedToolsTest, ResultObjectsMapBackToToolResults) {
  struct Case {
    Value result;
    std::int32_t exit_code;
    const char* output;  // nullptr: the missing-output error
  };
  const Case cases[] = {
      {Value{{"output", "done"}}, 0, "done"},
      {Value{{"output", "x"}, {"exit_code", -2}, {"metadata", {{"k", 1}}}}, -2, "x"},
      {Value{{"output", "x"}, {"exit_code", 1.5}}, 0, "x"},
      {Value{{"output", "x"}, {"exit_code", "3"}}, 0, "x"},
      {Value{{"output", "x"}, {"exit_code", 9223372036854775808ull}}, 0, "x"},
      {Value{{"output", "x"}, {"exit_code", 4294967297ll}}, 1, "x"},
      {Value{{"output", 42}}, 0, nullptr},
      {Value{{"exit_code", 0}}, 0, nullptr},
      {Value("done"), 0, nullptr},
  };
  for (const auto& c : cases) {
    auto lanes = std::make_shared<FixedLanes>();
    lanes->answer = c.result;
    auto out = call(lanes, "grep", Value::object());
    auto model = told(lanes, "grep", Value::object());
    if (!c.output) {
      ASSERT_TRUE(out.error) << c.result.dump();
      EXPECT_EQ(out.error->message, "Queue result missing 'output' field for tool 'grep'");
      EXPECT_EQ(out.error->transient, std::optional<bool>(false));
      EXPECT_EQ(model.output,
                "Tool execution error: Queue result missing 'output' field for tool 'grep' [permanent \xE2\x80\x94 do "
                "not retry without changing the arguments]");
      EXPECT_EQ(model.exit_code, 1);
    } else {
      ASSERT_TRUE(out.result) << c.result.dump();
      const auto& r = *out.result;
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.result.dump();
      EXPECT_FALSE(r.metadata.has_value());
      EXPECT_EQ(model.output, c.output);
      EXPECT_EQ(model.exit_code, c.exit_code);
    }
  }
}

TEST_F(QueuedToolsTest, DirectOnlyWhenTheQueueNeverRanTheCommand) {
  struct Case {
    std::optional<CommandOutcome> answer;
    bool direct;
    const char* log_text;
  };
  const Case cases[] = {
      {CommandFailure{"Lane not found: skill", false}, true,
       "Queue execution failed for tool 'echo', falling back to direct: Lane not found: skill"},
      {std::nullopt, true, "Queue channel closed for tool 'echo', falling back to direct"},
      {CommandFailure{"Command execution error: refused", true}, false, nullptr},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto lanes = std::make_shared<FixedLanes>();
    lanes->answer = c.answer;
    echo->calls = 0;
    auto out = call(lanes, "echo", Value{{"a", 1}});
    EXPECT_EQ(lanes->tools, std::vector<std::string>{"echo"});
    EXPECT_EQ(echo->calls.load(), c.direct ? 1 : 0);
    if (c.direct) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->output, "echo: {\"a\":1}");
      EXPECT_TRUE(logs.contains(platform::log::Level::Warn, c.log_text));
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message, "Command execution error: refused");
    }
  }
}

// A call that fails on its lane, or past its time limit on the direct way,
// fails its task with the error's own message; the model gets it with a hint.
TEST_F(QueuedToolsTest, AFailedCallFailsItsTask) {
  exec->register_dynamic_tool(std::make_shared<SlowTool>(std::chrono::seconds(20)));
  config.tool_timeout_ms = 100;
  struct Case {
    std::optional<CommandOutcome> answer;  // none: the queue closes, the call runs directly
    const char* tool;
    const char* error;
    const char* hint;
  } cases[] = {
      {CommandFailure{"Command execution error: refused", true}, "echo", "Command execution error: refused",
       " [permanent \xE2\x80\x94 do not retry without changing the arguments]"},
      {std::nullopt, "slow", "Tool 'slow' timed out after 100ms", " [transient \xE2\x80\x94 you may retry this tool call]"},
  };
  for (const auto& c : cases) {
    auto lanes = std::make_shared<FixedLanes>();
    lanes->answer = c.answer;
    auto manager = std::make_shared<task::TaskManager>();
    auto events = manager->subscribe();
    AgentLoop loop = make_loop();
    loop.with_task_manager(manager);
    LoopParts parts = loop.parts();
    parts.command_queue = lanes;
    auto r = platform::block_on(run_tool_call(parts, c.tool, Value::object(), parts.tool_context));
    EXPECT_EQ(r.output, std::string("Tool execution error: ") + c.error + c.hint);
    EXPECT_EQ(r.exit_code, 1);
    auto spawned = events.try_recv();
    ASSERT_TRUE(spawned && std::holds_alternative<task::TaskEvent::Spawned>(spawned->value));
    auto record = manager->get(std::get<task::TaskEvent::Spawned>(spawned->value).task_id);
    EXPECT_EQ(record->description, std::string("Tool: ") + c.tool);
    EXPECT_EQ(record->status, task::TaskStatus::Failed);
    EXPECT_EQ(record->error, c.error);
  }
}

TEST_F(QueuedToolsTest, SkillGateAndLaneTimeLimitAreTheOutcome) {
  auto wait = std::make_shared<WaitTool>();
  exec->register_dynamic_tool(wait);
  queue::SessionQueueConfig c;
  c.default_timeout_ms = 40;
  c.enable_dlq = true;
  auto q = session_queue(c);
  // The built-in skills let the turn pass every tool, and the lane asks the
  // same question: the call runs, under the lane's time limit and retries.
  auto out = call(q, "wait", Value::object());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "Command timed out after 40ms");
  EXPECT_EQ(out.error->transient, std::optional<bool>(true));  // by its kind
  auto until = platform::Clock::now() + 10s;
  while (wait->cancelled.load() < 4 && platform::Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(wait->runs.load(), 4);  // the lane's runs, and no direct one
  EXPECT_EQ(wait->cancelled.load(), 4);

  // Skills that changed after the turn let the call through refuse it on the
  // lane, once: a second run would meet the same skills.
  config.skill_registry = skills_allowing("read(*)");
  auto refused = call(q, "wait", Value::object());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message,
            "Command execution error: Tool 'wait' is not allowed by any active skill. Active skills restrict tools "
            "to their allowed-tools lists.");
  EXPECT_EQ(refused.error->transient, std::optional<bool>(false));
  EXPECT_EQ(wait->runs.load(), 4);
  auto letters = q->dead_letters();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].attempts, 4u);
  EXPECT_EQ(letters[1].attempts, 1u);
  EXPECT_EQ(letters[1].error, refused.error->message);
}

// Calls running at once on a lane wait there without a thread each: on a
// tool that awaits, and on an external handler's answer.
TEST_F(QueuedToolsTest, CallsWaitingOnTheirLaneHoldNoThreadEach) {
  constexpr int kCalls = 30;
  auto gate = std::make_shared<GateTool>();
  exec->register_dynamic_tool(gate);
  for (const auto mode : {queue::TaskHandlerMode::Internal, queue::TaskHandlerMode::External}) {
    SCOPED_TRACE(mode == queue::TaskHandlerMode::Internal ? "internal" : "external");
    queue::SessionQueueConfig c;
    c.execute_max_concurrency = kCalls;
    auto q = session_queue(c);
    q->set_lane_handler(queue::SessionLane::Execute, {mode, 60000});
    gate->waiting = 0;
    AgentLoop loop = make_loop();
    LoopParts parts = loop.parts();
    parts.command_queue = q;
    // The workers are up before the count is taken.
    platform::test_seam::start_every_worker();
    const std::size_t before = zuv::testing::process_threads();
    // What the calls refer to lives through their run.
    const std::string tool = "gate";
    const Value args = Value::object();
    std::vector<platform::Task<tools::ToolResult>> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.push_back(platform::spawn(run_tool_queued(parts, tool, args, parts.tool_context)));
    auto reached = [&] {
      return mode == queue::TaskHandlerMode::Internal ? static_cast<std::size_t>(gate->waiting.load())
                                                      : q->pending_external_tasks().size();
    };
    const auto until = platform::Clock::now() + 60s;
    while (reached() < kCalls && platform::Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(reached(), static_cast<std::size_t>(kCalls));
    EXPECT_LE(zuv::testing::process_threads(), before + 4);
    if (mode == queue::TaskHandlerMode::Internal) {
      gate->open.cancel();
    } else {
      for (const auto& task : q->pending_external_tasks())
        q->complete_external_task(task.task_id, {true, Value{{"output", "through"}}, std::nullopt});
    }
    for (auto& call : calls) EXPECT_EQ(call.join().output, "through");
  }
}

TEST_F(QueuedToolsTest, RunThroughAnExternalHandlerRelaysItsEvents) {
  auto q = session_queue();
  q->set_lane_handler(queue::SessionLane::Execute, {queue::TaskHandlerMode::External, 5000});
  // The outside: answers each hand-out with the tool's own arguments echoed.
  std::thread handler([rx = q->subscribe(), q]() mutable {
    for (int answered = 0; answered < 1;) {
      auto e = rx.recv(platform::deadline_after(10s));
      if (!e) return;
      if (auto* p = std::get_if<events::ExternalTaskPending>(&(*e)->value)) {
        q->complete_external_task(p->task_id, {true, Value{{"output", "outside " + p->payload.dump()},
                                                           {"exit_code", 3}}, std::nullopt});
        ++answered;
      }
    }
  });
  llm->push(tool_calls({{"c1", "echo", Value{{"a", 1}}}}));
  llm->push(ScriptedAnswer::text("done"));
  AgentLoop loop = make_loop();
  loop.with_command_queue(q);
  auto out = run_on(loop, "go");  // waits for the run's channel to close: the relay let go
  handler.join();
  ASSERT_TRUE(out.result) << out.error.value_or("");
  EXPECT_EQ(echo->calls.load(), 0);
  auto ends = all_of<events::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].output, "outside {\"a\":1}");
  EXPECT_EQ(ends[0].exit_code, 3);
  // The model reads the output as it came, an error by its exit code.
  const llm::ContentBlock::ToolResult* message = nullptr;
  for (const auto& m : out.result->messages)
    for (const auto& b : m.content)
      if (auto* r = b.as_tool_result(); r && r->tool_use_id == "c1") message = r;
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content, llm::ToolResultContentField::text("outside {\"a\":1}"));
  EXPECT_EQ(message->is_error, true);
  auto pending = all_of<events::ExternalTaskPending>(out.events);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].command_type, "echo");
  EXPECT_EQ(pending[0].lane, queue::SessionLane::Execute);
  EXPECT_EQ(all_of<events::ExternalTaskCompleted>(out.events).size(), 1u);
}

TEST_F(QueuedToolsTest, NoListenerNoRelayAndReadOnlyToolsGoToQuery) {
  auto lanes = std::make_shared<FixedLanes>();
  lanes->answer = Value{{"output", "ok"}};
  llm->push(tool_calls({{"c1", "grep", Value{{"pattern", "x"}}}, {"c2", "echo", Value::object()}}));
  llm->push(ScriptedAnswer::text("done"));
  AgentLoop loop = make_loop();
  loop.with_command_queue(lanes);
  auto out = run_on(loop, "go", false);
  ASSERT_TRUE(out.result) << out.error.value_or("");
  EXPECT_EQ(lanes->tools, (std::vector<std::string>{"grep", "echo"}));
  EXPECT_EQ(lanes->events.receiver_count(), 0u);
}

// The run-level relay alone, as a run ends with what the session's broadcast
// holds: those events go on to the run's channel in order, as far as it has
// room, and then the relay holds no sender of it, whether the run awaited its
// end or only dropped it (which never waits).
TEST_F(QueuedToolsTest, RelayHandsOnWhatTheBroadcastHeldAtTheRunsEnd) {
  struct Case {
    const char* name;
    std::size_t published;
    std::size_t room;  // the run's channel, never read while the run lasts
    bool finished;     // else only dropped
    std::size_t relayed;
  };
  const Case cases[] = {
      {"every event held", 100, 128, true, 100},
      {"as far as there is room", 10, 4, true, 4},
      {"dropped unfinished", 10, 128, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lanes = std::make_shared<FixedLanes>();
    lanes->events = tools::AgentEventSender(256);
    AgentLoop loop = make_loop();
    loop.with_command_queue(lanes);
    auto [tx, rx] = platform::channel<AgentEvent>(c.room);
    {
      EventRelay relay(loop, OptEventSender(tx));
      ASSERT_TRUE(relay.relaying());
      for (std::uint64_t i = 0; i < c.published; ++i)
        lanes->events.send(std::make_shared<const AgentEvent>(events::TurnStart{i}));
      if (c.finished) platform::block_on(relay.finish());
    }
    tx = EventSender();
    std::vector<std::uint64_t> got;
    for (;;) {
      // Once finish() returned, the channel has closed already.
      auto r = c.finished ? rx.try_recv() : rx.recv(platform::deadline_after(20s));
      if (!r) {
        EXPECT_EQ(r.status, platform::RecvStatus::Closed) << platform::recv_status_text(r.status);
        break;
      }
      got.push_back(r->get<events::TurnStart>()->turn);
    }
    std::vector<std::uint64_t> expected(c.relayed);
    for (std::size_t i = 0; i < c.relayed; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
  }
}

// Watched runs with a command queue, all waiting on the model at once (the
// server holds every answer until all of them wait): the relays that hand the
// session's broadcast on to each run wait on the workers, holding no thread.
TEST_F(QueuedToolsTest, RelaysOfRunsWaitingOnTheModelHoldNoThreadEach) {
  ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0
                       ? std::nullopt
                       : std::optional<std::string>("node is not installed"));
  constexpr int kRuns = 200;
  zuv::testing::SlowModelServer server(zuv::testing::kSlowAnswerMs, kRuns);
  AgentLoop loop(provider_client("openai", server.url()), exec, tools::ToolContext(ws.path()), config);
  auto lanes = std::make_shared<FixedLanes>();
  loop.with_command_queue(lanes);
  std::vector<platform::Receiver<AgentEvent>> listeners;
  std::vector<platform::Task<AgentResult>> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto [tx, rx] = platform::unbounded_channel<AgentEvent>();
    listeners.push_back(std::move(rx));
    runs.push_back(platform::spawn(loop.run({.prompt = "go " + std::to_string(i), .event_tx = std::move(tx)})));
  }
  platform::http::Request stats;
  stats.url = server.url() + "/stats";
  const platform::http::Client client;
  auto most_waiting = [&] { return Value::parse(zuv::testing::send_now(client, stats).body)["peak"]; };
  long peak = 0;
  const auto until = platform::Clock::now() + 120s;
  while (most_waiting() != kRuns && platform::Clock::now() < until) {
    peak = std::max(peak, zuv::testing::thread_count());
    std::this_thread::sleep_for(10ms);
  }
  peak = std::max(peak, zuv::testing::thread_count());
  RecordProperty("threads_peak", static_cast<int>(peak));
  EXPECT_EQ(most_waiting(), kRuns) << "every run waited on the model at once";
  EXPECT_EQ(lanes->events.receiver_count(), static_cast<std::size_t>(kRuns)) << "every run relays";
  EXPECT_LE(peak, zuv::testing::thread_bound()) << "threads while " << kRuns << " runs wait";
  for (auto& run : runs) EXPECT_EQ(run.join().text.view(), "Hello after the wait.");
  for (auto& rx : listeners) {
    std::vector<AgentEvent> events;
    while (auto e = rx.try_recv()) events.push_back(std::move(*e));
    EXPECT_EQ(rx.try_recv().status, platform::RecvStatus::Closed) << "the relay let go of the run's channel";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type(), "agent_end");
  }
}

}  // namespace
}  // namespace zuv::agent::test
