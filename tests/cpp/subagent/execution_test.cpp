// Direct tool execution: time limits, live output, task and progress records,
// the outcome conversion and cancellation reaching a running tool.
#include <cerrno>
#include <system_error>

#include "agent/call_relay.hpp"
#include "platform/await.hpp"
#include "support/own_thread.hpp"
#include "agent/tool_pipeline.hpp"
#include "base/base.hpp"
#include "agent_fixture.hpp"
#include "lane/error.hpp"
#include "task/task.hpp"
#include "test_tools.hpp"

namespace zuv::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

// With no flag in the ToolError, the message wording picks the hint. Matching ignores case, since
// "TIMEOUT" and "Connection Reset by peer" both count as transient, and wording that suggests no
// passing trouble is permanent.
TEST(ToolErrorResult, ErrorsGetARetryHint) {
  const std::string transient = " [transient \xE2\x80\x94 you may retry this tool call]";
  const std::string permanent = " [permanent \xE2\x80\x94 do not retry without changing the arguments]";
  // Sizes are in bytes, and the dash takes three of them in UTF-8: 12 before it, 3 for it and 30
  // after make 45.
  EXPECT_EQ(transient.size(), 45u);
  EXPECT_EQ(permanent.size(), 60u);
  const std::pair<std::string, bool> cases[] = {
      {"Connection Reset by peer", true},  {"os error 110", true},
      {"os error 111", true},              {"Resource temporarily unavailable", true},
      {"HTTP 429 Too Many Requests", true}, {"TIMEOUT", true},
      {"invalid path", false},             {"Permission denied", false},
  };
  for (const auto& [message, is_transient] : cases) {
    // The empty second field means the error's origin gave no verdict, which is what makes the
    // text decide here.
    auto t = tool_error_result("t", ToolError{message, std::nullopt});
    EXPECT_EQ(t.output, "Tool execution error: " + message + (is_transient ? transient : permanent)) << message;
    EXPECT_EQ(t.name, "t");
    EXPECT_EQ(t.exit_code, 1);
    EXPECT_FALSE(t.metadata.has_value());
    EXPECT_TRUE(t.images.empty());
  }
}

// These messages are chosen so that their wording would give a different verdict from the flag or
// error code; each expectation therefore shows which of the two wins.
TEST(ToolErrorResult, FlagsOfAThrownErrorDecideBeforeItsText) {
  const std::string transient = " [transient \xE2\x80\x94 you may retry this tool call]";
  const std::string permanent = " [permanent \xE2\x80\x94 do not retry without changing the arguments]";
  // Runs the whole path from a caught exception to the text the model reads: tool_error_of
  // extracts message and verdict, tool_error_result adds prefix and hint.
  auto told = [](const std::exception& e) { return tool_error_result("t", tool_error_of(e)).output; };
  EXPECT_EQ(told(Error::unavailable("odd failure")), "Tool execution error: odd failure" + transient);
  // The verdict comes from the wrapped cause, while the text shown is the outer message alone.
  EXPECT_EQ(told(Error("Failed", Error::unavailable("odd"))), "Tool execution error: Failed" + transient);
  EXPECT_EQ(told(CodeError::internal(Error::unavailable("odd failure"))),
            "Tool execution error: odd failure" + transient);
  // Same text as the first case but without the flag, so it falls to permanent.
  EXPECT_EQ(told(Error("odd failure")), "Tool execution error: odd failure" + permanent);
  const std::system_error again(EAGAIN, std::generic_category(), "read");
  EXPECT_EQ(told(again), "Tool execution error: " + std::string(again.what()) + transient);
  // The words "timed out" would read as transient in a plain exception, but the ENOENT code
  // decides first and makes this permanent.
  const std::system_error missing(ENOENT, std::generic_category(), "timed out opening");
  EXPECT_EQ(told(missing), "Tool execution error: " + std::string(missing.what()) + permanent);
}

// Our own errors are judged by their kind, never by their words; a peer's
// own message (Remote) and a foreign exception by their words.
TEST(ToolErrorResult, OwnErrorsByKindOutsideTextsByTheirWords) {
  const std::string transient = " [transient \xE2\x80\x94 you may retry this tool call]";
  const std::string permanent = " [permanent \xE2\x80\x94 do not retry without changing the arguments]";
  auto told = [](const std::exception& e) { return tool_error_result("t", tool_error_of(e)).output; };
  // Pairs an error with the verdict its kind must give. "Resource temporarily unavailable" is
  // transient as bare text in the first test, yet permanent here because it arrives as our own Io
  // error.
  struct Case {
    Error error;
    bool transient;
  } cases[] = {
      {Error::timeout("MCP request timed out after 5s"), true},
      {Error(ErrorKind::Internal, "connection refused"), false},
      {Error(ErrorKind::Io, "Resource temporarily unavailable"), false},
      {Error::os(EAGAIN), true},
      {Error("Failed to send", Error::unavailable("reset")), true},
      {zuv_lane::LaneError::timeout(std::chrono::milliseconds(300)), true},
      {zuv_lane::LaneError::command_refused("not allowed"), false},
      {Error(ErrorKind::Remote, "HTTP 429 Too Many Requests"), true},
      {Error(ErrorKind::Remote, "no such tool"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(told(c.error), "Tool execution error: " + c.error.message() + (c.transient ? transient : permanent))
        << c.error.message();
    // Wrapping an error in a CodeError on its way up must not change the verdict, whichever kind
    // it has.
    EXPECT_EQ(tool_error_of(CodeError::internal(c.error)).transient, tool_error_of(c.error).transient)
        << c.error.message();
  }
  // A std::runtime_error carries neither kind nor code, so its wording is all there is to judge
  // by.
  EXPECT_EQ(told(std::runtime_error("timed out")), "Tool execution error: timed out" + transient);
  EXPECT_EQ(told(std::runtime_error("bad input")), "Tool execution error: bad input" + permanent);
}

TEST(ArgumentSummary, CompactCollapsedAndBounded) {
  // An object becomes compact JSON, and runs of spaces inside its string values shrink to one as
  // well.
  EXPECT_EQ(summarize_args(Value{{"command", "echo   hi"}}), "{\"command\":\"echo hi\"}");
  // Null arguments give an empty summary, not the word "null".
  EXPECT_EQ(summarize_args(nullptr), "");
  // A bare string is shown without quotes and trimmed at both ends. The bytes E2 80 83 are a
  // Unicode em space, so collapsing covers more than ASCII whitespace.
  EXPECT_EQ(summarize_args(Value("  line one\n\tline\xE2\x80\x83two  ")), "line one line two");
  // The bound is inclusive: exactly 180 bytes pass unchanged, and the dots appear from the first
  // byte beyond. They come on top of the 180, so a cut summary can reach 183 bytes.
  EXPECT_EQ(summarize_args(Value(std::string(180, 'a'))), std::string(180, 'a'));
  EXPECT_EQ(summarize_args(Value(std::string(200, 'a'))), std::string(180, 'a') + "...");
  // Byte 180 inside a two-byte character: cut back to its start.
  std::string mixed = std::string(179, 'a') + "\xC3\xA9" + "zzz";
  // The input is 184 bytes long. A cut at 180 would keep C3 without its A9 and leave invalid
  // UTF-8, so 179 bytes remain.
  EXPECT_EQ(summarize_args(Value(mixed)), std::string(179, 'a') + "...");
}

class ExecutionTest : public LoopTest {};

TEST_F(ExecutionTest, TimeLimitCancelsAndAbandonsTheCall) {
  // Twenty seconds is far above both the 100 ms limit and the 10 second check below, so the run
  // can pass only by leaving the call before the tool is through.
  auto slow = std::make_shared<SlowTool>(std::chrono::seconds(20));
  exec->register_dynamic_tool(slow);
  config.tool_timeout_ms = 100;
  llm->push(tool_calls({{"t1", "slow", Value::object()}}));
  // The timeout goes back to the model as a tool error and the run carries on, so a second answer
  // has to be queued.
  llm->push(ScriptedAnswer::text("done"));
  const auto start = Clock::now();
  auto out = run("go");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  auto end = all_of<events::ToolEnd>(out.events).at(0);
  EXPECT_EQ(end.output,
            "Tool execution error: Tool 'slow' timed out after 100ms [transient \xE2\x80\x94 you may retry this tool "
            "call]");
  // The deadline triggered the call's cancellation.
  for (int i = 0; i < 100 && !slow->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The run returns without waiting for the tool, which may still be winding down. The loop above
  // therefore polls for up to 5 seconds (100 times 50 ms) before this flag is read.
  EXPECT_TRUE(slow->saw_cancel);

  // Without a limit the tool runs as long as it takes.
  auto quick = std::make_shared<SlowTool>(std::chrono::milliseconds(300), "quick");
  exec->register_dynamic_tool(quick);
  // The tool needs 300 ms, so it would fail if the earlier 100 ms limit were still in force.
  config.tool_timeout_ms.reset();
  llm->push(tool_calls({{"t2", "quick", Value::object()}}));
  llm->push(ScriptedAnswer::text("done"));
  out = run("go");
  EXPECT_EQ(all_of<events::ToolEnd>(out.events).at(0).output, "finished");
}

TEST_F(ExecutionTest, LiveOutputReachesTheRunAsDeltas) {
  exec->register_dynamic_tool(std::make_shared<StreamTool>());
  llm->push(tool_calls({{"s1", "stream", {{"lines", {"one\n", "two\n"}}}}}));
  llm->push(ScriptedAnswer::text("done"));
  auto out = run("go");
  ASSERT_TRUE(out.result);
  auto deltas = all_of<events::ToolOutputDelta>(out.events);
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].id, "s1");
  EXPECT_EQ(deltas[0].name, "stream");
  EXPECT_EQ(deltas[0].delta, "one\n");
  EXPECT_EQ(deltas[1].delta, "two\n");

  // Real bash streams its lines too.
  llm->push(tool_calls({{"b1", "bash", {{"command", "echo first; echo second"}}}}));
  llm->push(ScriptedAnswer::text("done"));
  out = run("go");
  // Joined before searching, so the check does not depend on how the shell's output is split into
  // deltas.
  std::string joined;
  for (const auto& d : all_of<events::ToolOutputDelta>(out.events)) joined += d.delta;
  EXPECT_NE(joined.find("first"), std::string::npos) << joined;
  EXPECT_NE(joined.find("second"), std::string::npos) << joined;
}

TEST_F(ExecutionTest, CallRelayGivesLiveOutputOnlyToAWatchedRunChannel) {
  AgentLoop loop = make_loop();
  {
    // A copy, because the relay changes the context it is given: it installs the call's live
    // output sender there, and the loop's own context must stay as it was.
    tools::ToolContext ctx = loop.parts().tool_context;
    // No run channel is passed, so there is nowhere to send output and event_tx stays unset.
    EventRelay::Call relay(ctx, loop.events_watched(), std::nullopt, "id", "name");
    EXPECT_FALSE(ctx.event_tx.has_value());
    EXPECT_EQ(ctx.workspace, loop.parts().tool_context.workspace);
  }
  {
    AgentLoop unwatched = make_loop();
    unwatched.with_unwatched_events();
    auto [tx, rx] = platform::channel<AgentEvent>(8);
    tools::ToolContext ctx = unwatched.parts().tool_context;
    // Here a channel does exist, but the loop was told its events are unwatched, and that alone is
    // enough to leave event_tx unset.
    EventRelay::Call relay(ctx, unwatched.events_watched(), tx, "id", "name");
    EXPECT_FALSE(ctx.event_tx.has_value());
  }

  // Output sent after the call, with its run receiver gone, never waits.
  std::optional<tools::ToolContext> live;
  {
    auto [tx, rx] = platform::channel<AgentEvent>(1);
    live = loop.parts().tool_context;
    // The relay and both channel ends die with this block, while the context declared outside
    // keeps its sender.
    EventRelay::Call relay(*live, loop.events_watched(), tx, "id", "name");
  }
  // The channel had room for one event, so 200 sends would block if they still waited for space.
  // Each must report success, so a tool that outlives its call is not held up.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(live->event_tx->send(tools::ToolStreamEvent{"x"}));
  live.reset();
}

// A tool that sends `lines` lines of live output, noting the thread it ran on,
// and keeps a copy of its context for after the call.
class KeepingStreamTool : public SimpleTool {
 public:
  explicit KeepingStreamTool(int lines) : SimpleTool("keeper"), lines_(lines) {}
  // Blocks: on a thread of its own.
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext& ctx) const override {
    // The lambda captures by reference, which holds because the coroutine awaits it: this object
    // and ctx stay alive until the thread has finished.
    co_return co_await zuv::testing::on_own_thread([&]() -> tools::ToolOutput {
      std::lock_guard lk(mu);
      thread = std::this_thread::get_id();
      // With zero lines the loop never touches event_tx, which gives a call that keeps its context
      // without having sent anything.
      for (int i = 0; i < lines_; ++i) ctx.event_tx->send(tools::ToolStreamEvent{std::to_string(i) + "\n"});
      // The copy carries the live output sender along, which lets tests send through it after the
      // call has ended.
      kept = ctx;
      return tools::ToolOutput::ok("kept");
    });
  }
  // These fields are mutable because execute is const but has to leave its records for the test.
  mutable std::mutex mu;
  mutable std::thread::id thread;
  mutable std::optional<tools::ToolContext> kept;

 private:
  int lines_;
};

TEST_F(ExecutionTest, LiveOutputReachesTheRunFromTheToolsThreadBeforeTheCallEnds) {
  constexpr int kLines = 300;  // well past any buffer between the tool and the run
  auto tool = std::make_shared<KeepingStreamTool>(kLines);
  exec->register_dynamic_tool(tool);
  llm->push(tool_calls({{"k1", "keeper", Value::object()}}));
  llm->push(ScriptedAnswer::text("done"));
  AgentLoop loop = make_loop();

  // One entry per event, with the thread the listener ran on, so that order and delivering thread
  // can both be checked afterwards.
  struct Seen {
    std::string type;
    std::string delta;
    std::thread::id thread;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  // The listener runs inside the send itself, on the sender's thread, with no queue between. That
  // is what makes the thread comparison below meaningful.
  auto listener = platform::direct_sender<AgentEvent>([seen](AgentEvent&& ev, const platform::CancellationToken*) {
    const auto* d = ev.get<events::ToolOutputDelta>();
    seen->push_back({std::string(ev.type()), d ? d->delta : "", std::this_thread::get_id()});
  });
  platform::block_on(loop.run({.prompt = "go", .event_tx = listener}));

  std::vector<std::string> tool_events;
  for (const auto& s : *seen)
    if (s.type == "tool_start" || s.type == "tool_output_delta" || s.type == "tool_end") tool_events.push_back(s.type);
  std::vector<std::string> expected = {"tool_start"};
  expected.insert(expected.end(), kLines, "tool_output_delta");
  expected.push_back("tool_end");
  // Exact sequence of 302 entries: one start, 300 deltas, one end. A delta delivered after
  // tool_end or a dropped one breaks the equality.
  EXPECT_EQ(tool_events, expected);
  int next = 0;
  for (const auto& s : *seen) {
    if (s.type != "tool_output_delta") continue;
    EXPECT_EQ(s.delta, std::to_string(next++) + "\n");
    EXPECT_EQ(s.thread, tool->thread) << "live output was handed to another thread";
  }

  // What the tool sends after its call goes nowhere, and never reaches the run.
  const std::size_t before = seen->size();
  // The send still reports success although nothing is delivered, so a late tool sees no error;
  // the unchanged size below shows that the relay was cut off.
  ASSERT_TRUE(tool->kept->event_tx->send(tools::ToolStreamEvent{"late\n"}));
  EXPECT_EQ(seen->size(), before);
}

TEST_F(ExecutionTest, AContextKeptPastTheCallDoesNotHoldTheRunsChannelOpen) {
  // Zero covers a sender that was never used, one covers a sender that has already passed output
  // on; neither may keep the channel alive.
  for (const int lines : {0, 1}) {
    auto tool = std::make_shared<KeepingStreamTool>(lines);
    exec->register_dynamic_tool(tool);
    llm->push(tool_calls({{"k1", "keeper", Value::object()}}));
    llm->push(ScriptedAnswer::text("done"));
    AgentLoop loop = make_loop();
    // Nobody reads until the run is over, so the channel needs room for all its events or the run
    // would wait for space.
    auto [tx, rx] = platform::channel<AgentEvent>(1024);
    // The sender is moved in. A copy left in the test would itself hold the channel open and
    // Closed could never arrive.
    platform::block_on(loop.run({.prompt = "go", .event_tx = std::move(tx)}));
    ASSERT_TRUE(tool->kept.has_value());
    // Starts as Value so that the loop receives at least once. It drains the buffered events and
    // stops at the first other status; the 10 second deadline turns a channel left open into a
    // failure instead of a hang.
    platform::RecvStatus end = platform::RecvStatus::Value;
    while (end == platform::RecvStatus::Value) end = rx.recv(platform::deadline_in_ms(10000)).status;
    EXPECT_EQ(end, platform::RecvStatus::Closed) << lines << " lines: the run's channel stayed open";
  }
}

TEST_F(ExecutionTest, BashStopsAtItsLimitWhileTheRunsListenerTakesNothing) {
  // The run's channel is full and nobody reads it: the tool's output waits
  // for room only until the command's own limit.
  AgentLoop loop = make_loop();
  auto [tx, rx] = platform::channel<AgentEvent>(1);
  tools::ToolContext ctx = loop.parts().tool_context;
  EventRelay::Call relay(ctx, loop.events_watched(), tx, "b1", "bash");
  // Takes the single place in the run's channel. The Full result that follows shows that the
  // tool's sender passes on the state of that channel and does not buffer behind it.
  ASSERT_EQ(ctx.event_tx->try_send(tools::ToolStreamEvent{"fills the channel\n"}),
            platform::Sender<tools::ToolStreamEvent>::TrySend::Ok);
  EXPECT_EQ(ctx.event_tx->try_send(tools::ToolStreamEvent{"no room\n"}),
            platform::Sender<tools::ToolStreamEvent>::TrySend::Full);

  const auto started = Clock::now();
  // The command prints without end and its output has nowhere to go, so what ends the call is its
  // own 1000 ms limit. If waiting for room ignored that limit, this line would never return.
  auto r = platform::block_on(exec->execute_with_context("bash", Value{{"command", "while true; do echo line; done"}, {"timeout", 1000}},
                                      ctx));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_NE(r.output.find("[Command timed out after 1000ms]"), std::string::npos) << r.output;
  // The event that was sent first is still there, unharmed by the output that found no room.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get<events::ToolOutputDelta>()->delta, "fills the channel\n");
}

TEST_F(ExecutionTest, TaskRecordsForToolsAndTheRun) {
  auto manager = std::make_shared<task::TaskManager>();
  // Subscribed before the run, so that the spawn events of all its tasks are seen.
  auto events = manager->subscribe();
  exec->register_dynamic_tool(std::make_shared<EchoTool>());
  llm->push(tool_calls({{"t1", "echo", {{"a", 1}}}, {"t2", "echo", {{"throw", "bad input"}}}}));
  // The run's record adds up the usage of both model answers: 7 of the 22 total tokens come from
  // this one, the other 15 from the tool call answer.
  llm->push(ScriptedAnswer::text("done", {3, 4, 7, std::nullopt, std::nullopt}));
  AgentLoop loop = make_loop();
  loop.with_task_manager(manager);
  auto out = run_on(loop, "go");
  ASSERT_TRUE(out.result);
  // One task for the run and one for each of the two calls.
  EXPECT_EQ(manager->task_count(), 3u);

  std::vector<task::TaskId> spawned;
  while (auto ev = events.try_recv())
    if (auto* s = std::get_if<task::TaskEvent::Spawned>(&ev->value)) spawned.push_back(s->task_id);
  ASSERT_EQ(spawned.size(), 3u);
  // Tasks are spawned in a fixed order, the run first and then its tools in call order, and the
  // indexes below rely on it.
  auto agent_task = manager->get(spawned[0]);
  EXPECT_EQ(agent_task->description, "Agent: agent");
  EXPECT_EQ(std::get<task::TaskType::Agent>(agent_task->task_type.value).workspace, ws.str());
  auto agent_result = manager->result(spawned[0]);
  EXPECT_EQ(agent_result->output.dump(),
            "{\"text\":\"done\",\"tool_calls_count\":2,\"usage\":{\"cache_read_tokens\":null,"
            "\"cache_write_tokens\":null,\"completion_tokens\":9,\"prompt_tokens\":13,\"total_tokens\":22}}");

  EXPECT_EQ(manager->get(spawned[1])->description, "Tool: echo");
  EXPECT_EQ(manager->result(spawned[1])->output, (Value{{"output", "echo: {\"a\":1}"}, {"exit_code", 0}}));
  EXPECT_EQ(manager->get(spawned[2])->status, task::TaskStatus::Failed);
  // The record keeps the bare message, without the prefix and retry hint that the model gets. A
  // failed tool also leaves the run itself successful.
  EXPECT_EQ(manager->get(spawned[2])->error, "bad input");

  // A failed run fails its task.
  config.max_tool_rounds = 0;
  // Built after the limit was set to 0, so this loop fails before any tool runs and adds just its
  // own task, the fourth.
  AgentLoop failing = make_loop();
  failing.with_task_manager(manager);
  run_on(failing, "go");
  EXPECT_EQ(manager->task_count(), 4u);
  std::size_t failed_runs = 0;
  // The first three spawn events were drained above, so what is left in the subscription belongs
  // to the failing run.
  while (auto ev = events.try_recv())
    if (auto* s = std::get_if<task::TaskEvent::Spawned>(&ev->value))
      if (manager->get(s->task_id)->error == "Max tool rounds (0) exceeded") ++failed_runs;
  EXPECT_EQ(failed_runs, 1u);
}

// A long answer is held once: the reply's text block in the history, the
// result, the end event and the task record read the same bytes, and a
// holder that replaces its text changes no other one.
TEST_F(ExecutionTest, ALongAnswerIsOneTextForEveryHolder) {
  auto manager = std::make_shared<task::TaskManager>();
  auto events = manager->subscribe();
  std::string answer;
  // Grows past 3 MiB (3 << 20 is 3145728 bytes) and mixes in two-byte characters.
  for (int i = 0; answer.size() < (3 << 20); ++i) answer += "line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9\n";
  llm->push(ScriptedAnswer::text(answer));
  AgentLoop loop = make_loop();
  loop.with_task_manager(manager);
  auto out = run_on(loop, "go");
  ASSERT_TRUE(out.result);
  const platform::SharedText& text = out.result->text;
  EXPECT_EQ(text, answer);
  const auto* block = out.result->messages.back().content.at(0).as_text();
  ASSERT_TRUE(block);
  // Compares storage, not content: an equal but separately copied text would fail here.
  EXPECT_TRUE(block->text.shares_with(text));
  const auto ends = all_of<events::AgentEnd>(out.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].text.shares_with(text));

  // The run's own task is the first one spawned, so its id can be taken from the first event.
  auto spawned = events.try_recv();
  ASSERT_TRUE(spawned && std::holds_alternative<task::TaskEvent::Spawned>(spawned->value));
  const auto id = std::get<task::TaskEvent::Spawned>(spawned->value).task_id;
  EXPECT_EQ(manager->result(id)->output["text"], answer);

  // Replaced in a copy of the history, and in the record's copy of the output.
  std::vector<llm::Message> copy = out.result->messages.to_vector();
  std::get<llm::ContentBlock::Text>(copy.back().content.at(0).value).text = "replaced";
  // Changes a temporary that is dropped at once; the record is fetched again below to show that it
  // kept the answer.
  manager->result(id)->output["text"] = "replaced";
  EXPECT_EQ(out.result->messages.back().content.at(0), llm::ContentBlock::text(answer));
  EXPECT_EQ(out.result->text, answer);
  EXPECT_EQ(manager->result(id)->output["text"], answer);
}

TEST_F(ExecutionTest, ProgressRecordsAreSkippedWhileTheLockIsHeld) {
  auto tracker = std::make_shared<platform::RwLock<task::ProgressTracker>>(task::ProgressTracker(30));
  AgentLoop loop = make_loop();
  loop.with_progress_tracker(tracker);
  track_tool_result(loop.parts().progress_tracker, "bash", Value{{"command", "ls   -la"}}, 0);
  {
    // A reader's lock is enough to keep a writer out, so the next record cannot be made while it
    // is held.
    auto held = platform::read_or_recover(*tracker);
    // The lock outlives the join, so a tracker call that waited for it would deadlock here. It has
    // to give up its record instead, because progress must not hold up a run.
    std::thread t([&] { track_tool_result(loop.parts().progress_tracker, "bash", Value{{"command", "pwd"}}, 1); });
    t.join();
  }
  auto g = platform::read_or_recover(*tracker);
  // The "pwd" call is gone for good, not stored later. The surviving entry shows arguments
  // collapsed the way summaries are, and exit code 0 counted as success.
  ASSERT_EQ(g->recent_activities().size(), 1u);
  EXPECT_EQ(g->recent_activities()[0].args, "{\"command\":\"ls -la\"}");
  EXPECT_TRUE(g->recent_activities()[0].success);
}

TEST_F(ExecutionTest, CancellingTheRunKillsARunningShellCommand) {
  llm->push(tool_calls({{"b1", "bash", {{"command", "sleep 30; echo late"}}}}));
  llm->push(ScriptedAnswer::text("unreached"));
  platform::CancellationToken token;
  EventLog log;
  AgentLoop loop = make_loop();
  std::optional<std::string> error;
  const auto start = Clock::now();
  // The run blocks its thread until it ends, so it gets one of its own and the test thread stays
  // free to cancel it.
  std::thread runner([&] {
    try {
      platform::block_on(loop.run({.prompt = "go", .event_tx = log.sender(), .cancel = token}));
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the whole process, so it is caught and
      // read after the join.
      error = e.what();
    }
  });
  ASSERT_TRUE(log.wait_for("turn_end"));
  // The turn_end event arrives while the command is still outstanding. The pause gives the shell
  // time to start, so that the cancel meets a running process.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  token.cancel();
  runner.join();
  // Half of the command's 30 second sleep, so passing means the run did not wait for it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(error.has_value());
  auto events = log.wait_closed();
  auto ends = all_of<events::ToolEnd>(events);
  // A cancelled call still gets its end event, exactly one, so a listener is not left with an open
  // call.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].output.find("late"), std::string::npos) << ends[0].output;
}

}  // namespace
}  // namespace zuv::agent::test
