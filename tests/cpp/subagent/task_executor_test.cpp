// The task executor over a scripted model: child runs that write real files,
// the events they publish and their order, permissions in the child
// (confirmation, the definition's guard, the parent's deny rules), step
// limits, cancellation, background runs and parallel runs proved concurrent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/event.hpp"
#include "security/security.hpp"
#include "platform/runtime.hpp"
#include "subagent/subagent.hpp"
#include "subagent/internal/task_executor.hpp"
#include "llm/openai.hpp"
#include "platform/http.hpp"
#include "platform/subprocess.hpp"
#include "support/http_send.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/peers.hpp"
#include "support/slow_model.hpp"
#include "support/temp_workspace.hpp"
#include "scripted_children.hpp"

namespace zuv::subagent {
namespace {

using testing::RecordedLlmCall;
using testing::ScriptedAnswer;
using testing::ScriptedLlmClient;
using testing::TempWorkspace;

// The session's agent-event broadcast with one listener.
struct Bus {
  tools::AgentEventSender tx{1024};
  // Initialised from `tx`, so it must stay declared after it. Subscribing at construction means
  // that the events of a run started later are seen from the first one on.
  platform::BroadcastReceiver<tools::AgentEventPtr> rx = tx.subscribe();

  // Takes what has already arrived and never waits, so it is complete only once the run has
  // returned. For a run still under way use `until_end`.
  std::vector<agent::AgentEvent> drain() {
    std::vector<agent::AgentEvent> out;
    while (true) {
      auto got = rx.try_recv();
      // Lagging means that some events were missed, not that the queue is empty, so the reading
      // goes on with those that remain.
      if (got.status == platform::RecvStatus::Lagged) continue;
      if (!got.has_value()) return out;
      out.push_back(**got);
    }
  }
  // Events until the first subagent_end (waiting at most 20 s).
  std::vector<agent::AgentEvent> until_end() {
    std::vector<agent::AgentEvent> out;
    // The deadline is set once, before the loop, so the 20 s cover the whole wait and do not start
    // again with each event.
    auto deadline = platform::deadline_after(std::chrono::seconds(20));
    while (true) {
      auto got = rx.recv(deadline);
      // Without a value, as when the deadline passes, the events so far are returned without an
      // end event. Callers must check the last one before they rely on it.
      if (!got.has_value()) return out;
      out.push_back(**got);
      if (out.back().is<agent::events::SubagentEnd>()) return out;
    }
  }
};

std::vector<std::string> types(const std::vector<agent::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// The children of a test share one scripted model, so the prompt is what tells their calls apart.
// Children that run in the same test need different prompts.
bool child_of(const RecordedLlmCall& call, const std::string& prompt) { return test::turn_of(call, prompt); }

// The child given `prompt` writes `file` with `content`, then answers `answer`.
void script_writer(ScriptedLlmClient& llm, const std::string& prompt, const std::string& file,
                   const std::string& content, const std::string& answer) {
  // One message means that the child has sent only its prompt. After the tool call there are
  // three: the prompt, the call and its result, which the second rule waits for. The captures are
  // copies because the model uses the rules after this function has returned.
  llm.when([=](const RecordedLlmCall& c) { return child_of(c, prompt) && c.messages.size() == 1; },
           ScriptedAnswer::tool_call("w-" + file, "write", Value{{"file_path", file}, {"content", content}}));
  llm.when([=](const RecordedLlmCall& c) { return child_of(c, prompt) && c.messages.size() >= 3; },
           ScriptedAnswer::text(answer));
}

// The tool result text the child's model saw last.
std::string last_tool_result(const ScriptedLlmClient& llm, const std::string& prompt) {
  // Overwritten at each match, so the latest recorded call wins. It stays empty when the child
  // never got a tool result with text.
  std::string out;
  for (const auto& call : llm.calls()) {
    // With fewer than three messages there cannot be a tool result yet.
    if (!child_of(call, prompt) || call.messages.size() < 3) continue;
    for (const auto& block : call.messages.back().content)
      if (const auto* r = block.as_tool_result())
        if (const auto* text = r->content.as_text()) out = *text;
  }
  return out;
}

// `permissive` is true here unless a test says otherwise, so that tool calls are not refused for
// want of a confirmation. Parameters read from JSON default to false instead.
TaskParams params(std::string agent, std::string prompt, bool permissive = true) {
  TaskParams p;
  p.agent = std::move(agent);
  p.description = "label";
  p.prompt = std::move(prompt);
  p.permissive = permissive;
  return p;
}

class TaskExecutorTest : public ::testing::Test {
 protected:
  TempWorkspace ws{"zuv-task-ws"};
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();

  // Intent calls are answered here for every test, so the scripts describe only the children's own
  // turns. Tests that look into single calls leave them out with `is_intent_call`.
  void SetUp() override { test::answer_intent_calls(*llm); }

  // Every call gives a new executor over the same registry, model and workspace, so agents that a
  // test registered before are known to it. A null `parent` means that no parent rules apply.
  std::shared_ptr<TaskExecutor> executor(std::shared_ptr<const permissions::PermissionChecker> parent = nullptr) {
    return std::make_shared<TaskExecutor>(registry, llm, ws.str(), nullptr, std::move(parent));
  }
};

TEST_F(TaskExecutorTest, ForegroundChildWritesAFileAndItsEventsComeBetweenStartAndEnd) {
  script_writer(*llm, "write the note", "note.txt", "from the child\n", "note written");
  Bus bus;
  TaskResult r = platform::block_on(executor()->execute(params("general", "write the note"), bus.tx));

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "note written");
  EXPECT_EQ(r.agent, "general");
  // Five characters for `task-` and 36 for the rest of the id.
  ASSERT_EQ(r.task_id.size(), 41u);
  EXPECT_EQ(r.task_id.rfind("task-", 0), 0u);
  EXPECT_EQ(r.session_id, "subagent-" + r.task_id);
  EXPECT_EQ(ws.read("note.txt"), "from the child\n");

  // The run has returned, so its events are all waiting and `drain` need not wait for more.
  auto events = bus.drain();
  auto kinds = types(events);
  // Start and end of the subagent around start and end of its run make four. With fewer, the
  // second and the last but one, read below, would not be separate events.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "subagent_start");
  EXPECT_EQ(kinds.back(), "subagent_end");
  // The child's own run, streamed, ends before subagent_end.
  EXPECT_EQ(kinds[1], "agent_start");
  EXPECT_EQ(kinds[kinds.size() - 2], "agent_end");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_end"), kinds.end());

  const auto* start = events.front().get<agent::events::SubagentStart>();
  EXPECT_EQ(start->task_id, r.task_id);
  EXPECT_EQ(start->session_id, r.session_id);
  EXPECT_EQ(start->parent_session_id, "");
  EXPECT_EQ(start->agent, "general");
  EXPECT_EQ(start->description, "label");
  const auto* end = events.back().get<agent::events::SubagentEnd>();
  EXPECT_EQ(end->task_id, r.task_id);
  EXPECT_EQ(end->output, r.output);
  EXPECT_TRUE(end->success);

  // Every child turn is offered the built-in tools but never the task tools.
  for (const auto& call : llm->calls()) {
    // Intent calls are not turns of the child, so the tools they carry say nothing about what a
    // child is offered.
    if (test::is_intent_call(call)) continue;
    std::set<std::string> names;
    for (const auto& t : call.tools) names.insert(t.name);
    EXPECT_TRUE(names.count("write") && names.count("bash") && names.count("batch"));
    EXPECT_FALSE(names.count("task") || names.count("parallel_task"));
  }
}

TEST_F(TaskExecutorTest, StartAndEndWaitForRoomWithoutASendThatBlocks) {
  // A listener without room for the notices a while: they are tried again
  // until it has room, never handed to a send that waits, since the thread
  // that reads the run's events may be the one running the child.
  llm->when([](const RecordedLlmCall& c) { return child_of(c, "answer"); }, ScriptedAnswer::text("answered"));
  std::mutex mu;
  std::vector<agent::AgentEvent> got;
  // `fetch_sub` gives the value before the subtraction: the start notice is refused at 6, 5, 4, 3,
  // 2 and 1 and taken at 0, which leaves -1. The end notice finds -1, is taken at the first try
  // and leaves -2.
  std::atomic<int> refusals{6};
  std::atomic<bool> waiting_send{false};
  // The first function stands for the send that waits and only records that it was used. The
  // second is the try, which returns false while there is no room.
  auto sender = tools::AgentEventSender::direct([&](tools::AgentEventPtr&&) { waiting_send = true; },
                                                [&](tools::AgentEventPtr& event) {
                                                  const bool notice = event->is<agent::events::SubagentStart>() ||
                                                                      event->is<agent::events::SubagentEnd>();
                                                  // `notice` is tested first, so the events of the
                                                  // child's own run pass at once and do not use up
                                                  // refusals.
                                                  if (notice && refusals.fetch_sub(1) > 0) return false;
                                                  std::lock_guard lk(mu);
                                                  got.push_back(*event);
                                                  return true;
                                                });
  TaskResult r = platform::block_on(executor()->execute(params("general", "answer"), sender));
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(waiting_send.load());
  // Below zero only when all six refusals were used and a notice was taken afterwards. Without
  // this check the test would also pass if nothing had ever been refused.
  EXPECT_LT(refusals.load(), 0);
  auto kinds = types(got);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "subagent_start");
  EXPECT_EQ(kinds.back(), "subagent_end");
}

TEST_F(TaskExecutorTest, UnknownAgentFailsBeforeAnythingHappens) {
  Bus bus;
  try {
    platform::block_on(executor()->execute(params("nope", "x"), bus.tx));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown agent type: 'nope'");
  }
  // The agent is looked up before the start notice and before the first model call, so a listener
  // never sees a start that has no end.
  EXPECT_TRUE(bus.drain().empty());
  EXPECT_EQ(llm->call_count(), 0u);
}

TEST_F(TaskExecutorTest, WithoutASenderNothingIsPublishedAndTheModelIsNotStreamed) {
  script_writer(*llm, "quiet", "q.txt", "q", "done");
  Bus bus;
  TaskResult r = platform::block_on(executor()->execute(params("general", "quiet"), std::nullopt));
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(bus.drain().empty());
  // `Complete` is the kind recorded for a call that is not streamed; without a sender there is
  // nobody to stream to.
  for (const auto& call : llm->calls()) EXPECT_EQ(call.kind, testing::LlmCallKind::Complete);
  // The tool call and the answer make two calls at least. This also keeps the loop above from
  // passing over an empty list.
  EXPECT_GE(llm->call_count(), 2u);
}

// Which tool calls the child may run: confirmation, the definition's guard
// and the parent's deny rules.
TEST_F(TaskExecutorTest, PermissionsInTheChild) {
  permissions::PermissionPolicy parent_denies_write;
  parent_denies_write.deny.emplace_back("write");
  // Everything but `write` is allowed, so a refusal in the child can only come from the deny rule.
  parent_denies_write.default_decision = permissions::PermissionDecision::Allow;
  auto parent_policy = std::make_shared<const permissions::PermissionPolicy>(parent_denies_write);

  struct Case {
    const char* name;
    const char* agent;
    bool permissive;
    std::shared_ptr<const permissions::PermissionChecker> parent;
    bool written;
    const char* refusal;  // in the tool result the child's model saw
  };
  const std::vector<Case> cases = {
      {"permissive general writes", "general", true, nullptr, true, ""},
      {"without permissive every call asks and is refused", "general", false, nullptr, false,
       "requires confirmation but no HITL confirmation manager is configured"},
      {"explore's own deny rule holds when permissive", "explore", true, nullptr, false,
       "Defense-in-depth: Tool 'write' is blocked by guard permission policy"},
      {"the parent's deny rule holds in a permissive child", "general", true, parent_policy, false,
       "Defense-in-depth: Tool 'write' is blocked by guard permission policy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One model serves all the rows and keeps their rules and calls, so each row needs a prompt
    // and a file of its own: the first gets "case 0" and f0.txt. `n` is raised only on the next
    // line, so the two share a number.
    const std::string prompt = "case " + std::to_string(n);
    const std::string file = "f" + std::to_string(n++) + ".txt";
    script_writer(*llm, prompt, file, "x", "finished");
    auto ex = executor(c.parent);
    TaskResult r = platform::block_on(ex->execute(params(c.agent, prompt, c.permissive), std::nullopt));
    EXPECT_TRUE(r.success);  // a refused call does not fail the child
    EXPECT_EQ(std::filesystem::exists(ws / file), c.written);
    // An empty `refusal` is found in any text, so for the row that may write only the file check
    // above has weight.
    EXPECT_NE(last_tool_result(*llm, prompt).find(c.refusal), std::string::npos) << last_tool_result(*llm, prompt);
  }
}

// The step limit: the call's, else the definition's, else 20. A model that
// never stops calling tools shows the limit as the number of calls it got.
TEST_F(TaskExecutorTest, StepLimitComesFromTheCallTheDefinitionOrTwenty) {
  AgentDefinition limited("limited", "three steps");
  limited.max_steps = 3;
  registry->register_agent(limited);
  registry->register_agent(AgentDefinition("unlimited", "no limit of its own"));
  // Every call that no rule matches is answered with another `ls`, so a child never finishes by
  // itself and runs until its limit stops it.
  llm->set_default(ScriptedAnswer::tool_call("ls-1", "ls", Value{{"path", "."}}));

  struct Case {
    const char* agent;
    std::optional<std::size_t> max_steps;
  };
  std::vector<std::size_t> calls;
  int n = 0;
  // The call's limit of 1 beats the definition's 3; without one the 3 applies; and the agent with
  // neither gets 20. Hence 1, 3 and 20 below.
  for (const Case& c : {Case{"limited", 1}, Case{"limited", std::nullopt}, Case{"unlimited", std::nullopt}}) {
    const std::string prompt = "loop " + std::to_string(n++);
    auto p = params(c.agent, prompt);
    p.max_steps = c.max_steps;
    TaskResult r = platform::block_on(executor()->execute(p, std::nullopt));
    // Reaching the limit is reported in the result as a failure and does not throw.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.output.rfind("Task failed: ", 0), 0u) << r.output;
    auto recorded = llm->calls();
    // The model has recorded the calls of the earlier rounds too, so only those with this round's
    // prompt are counted.
    calls.push_back(std::count_if(recorded.begin(), recorded.end(),
                                  [&](const RecordedLlmCall& call) { return child_of(call, prompt); }));
  }
  EXPECT_EQ(calls, (std::vector<std::size_t>{1, 3, 20}));
}

TEST_F(TaskExecutorTest, CancellingTheCallersTokenEndsTheChild) {
  ScriptedAnswer stall;
  // The answer never arrives, so the child is still waiting on the model when the token is
  // cancelled.
  stall.stall = true;
  llm->set_default(stall);
  platform::CancellationToken token;
  auto ex = executor();
  auto run = platform::spawn(ex->execute(params("general", "wait"), std::nullopt, token));
  // Waits until the model has been asked, so that the cancellation meets a run that has begun and
  // not one still to be started.
  ASSERT_TRUE(llm->wait_for_calls(1));
  token.cancel();
  // The limited wait turns a child that ignores the token into a failed test instead of one that
  // hangs.
  auto r = run.join_until(platform::deadline_after(std::chrono::seconds(10)));
  ASSERT_TRUE(r.has_value()) << "the child did not stop";
  // A cancelled child ends like a failed one, with a result that says so, and the join does not
  // throw.
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->output.rfind("Task failed: ", 0), 0u);
}

TEST_F(TaskExecutorTest, BackgroundRunCarriesTheReturnedIdAndUnknownAgentsFailAtOnce) {
  script_writer(*llm, "in the background", "bg.txt", "later\n", "bg done");
  Bus bus;
  auto ex = executor();
  std::string id = platform::block_on(
      [&] { return TaskExecutor::execute_background(ex, params("general", "in the background"), bus.tx); });
  EXPECT_EQ(id.size(), 41u);
  // The call hands back an id and no result, so the end event is the sign that the child is done.
  // Only after it may the file be read.
  auto events = bus.until_end();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().is<agent::events::SubagentEnd>());
  EXPECT_EQ(events.front().get<agent::events::SubagentStart>()->task_id, id);
  EXPECT_EQ(events.back().get<agent::events::SubagentEnd>()->task_id, id);
  EXPECT_EQ(events.back().get<agent::events::SubagentEnd>()->session_id, "subagent-" + id);
  EXPECT_EQ(ws.read("bg.txt"), "later\n");

  // Nothing is awaited here: an unknown agent is thrown by the call itself, so the caller never
  // holds the id of a run that does not exist.
  EXPECT_THROW(TaskExecutor::execute_background(ex, params("nope", "x"), bus.tx), Error);
}

// Both children's first model calls wait for each other: run one after the
// other, the first would time out.
TEST_F(TaskExecutorTest, ParallelTasksRunConcurrentlyAndReportInInputOrder) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  llm->on_call([&](const RecordedLlmCall& call) {
    // Only the first turn of each child has a single message and counts as an arrival. Later turns
    // must not wait, and an intent call would spoil the count.
    if (test::is_intent_call(call) || call.messages.size() != 1) return;
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // The wait gives up the lock, which lets the other child come in and raise the count. The
    // second to arrive finds 2 already and goes on at once; a child left alone throws after 10 s.
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= 2; }))
      throw Error("the other task never started");
  });
  // The first task's second call is slow, so the second task finishes first.
  script_writer(*llm, "first", "a.txt", "A", "first done");
  ScriptedAnswer slow = ScriptedAnswer::text("first done");
  slow.delay = std::chrono::milliseconds(300);
  // Matches the same calls as the second rule that `script_writer` made for "first" and gives the
  // same text, so the 300 ms are the only difference.
  llm->when([](const RecordedLlmCall& c) { return child_of(c, "first") && c.messages.size() >= 3; }, slow, true);
  script_writer(*llm, "second", "b.txt", "B", "second done");

  Bus bus;
  auto ex = executor();
  // The unknown agent stands in the middle, so the results show that a task which never ran still
  // keeps its place.
  auto results = platform::block_on(TaskExecutor::execute_parallel(
      ex, {params("general", "first"), params("nope", "never runs"), params("general", "second")}, bus.tx));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].output, "first done");
  EXPECT_TRUE(results[0].success);
  // `execute` throws for an unknown agent, but here the error becomes the result of that one task
  // and the others run on.
  EXPECT_EQ(results[1].output, "Task failed: Unknown agent type: 'nope'");
  EXPECT_FALSE(results[1].success);
  // No run was started, so there is no session to name.
  EXPECT_EQ(results[1].session_id, "");
  EXPECT_EQ(results[1].agent, "nope");
  EXPECT_EQ(results[2].output, "second done");
  EXPECT_EQ(ws.read("a.txt"), "A");
  EXPECT_EQ(ws.read("b.txt"), "B");

  // Two starts and two ends on the broadcast; the unknown agent published none.
  auto kinds = types(bus.drain());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "subagent_start"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "subagent_end"), 2);
}

// Two hundred children waiting on a slow model at once hold no thread each:
// only the workers (and the caller, which waits for them all) run.
TEST(ParallelChildren, TwoHundredWaitOnTheModelOnTheWorkersAlone) {
  using namespace std::chrono_literals;
  ZUV_REQUIRE_PEER(std::system("node --version >/dev/null 2>&1") == 0
                       ? std::nullopt
                       : std::optional<std::string>("node is not installed"));
  constexpr std::size_t kChildren = 200;
  const zuv::testing::SlowModelServer server(zuv::testing::kSlowAnswerMs, static_cast<int>(kChildren));
  const std::string url = server.url();

  TempWorkspace ws{"zuv-children-ws"};
  // A real client over HTTP takes the place of the scripted model, so the children wait on real
  // connections.
  auto client = std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("k", "slow").with_base_url(url));
  auto executor = std::make_shared<TaskExecutor>(std::make_shared<AgentRegistry>(), client, ws.str(), nullptr);
  std::vector<TaskParams> tasks;
  for (std::size_t i = 0; i < kChildren; ++i) tasks.push_back(params("general", "Review this greeting and answer it."));

  auto& rt = platform::Runtime::get();
  platform::spawn([]() -> platform::Async<void> { co_return; }()).join();  // the workers are up
  // Counted after the workers have started; otherwise their own threads would look like growth
  // caused by the children.
  const std::size_t before = zuv::testing::process_threads();
  // With a broadcast to publish on, the children stream their answers.
  tools::AgentEventSender events{1024};
  // Spawned, not blocked on, so that this thread stays free to sample the thread count while the
  // children wait.
  auto all = platform::spawn(TaskExecutor::execute_parallel(executor, tasks, events));
  std::size_t peak = 0;
  // One second in steps of 20 ms gives at most about 50 samples. `peak` is the highest of them, so
  // a burst between two samples can go unseen.
  const auto until = platform::Clock::now() + 1000ms;
  while (platform::Clock::now() < until) {
    peak = std::max(peak, zuv::testing::process_threads());
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<TaskResult> results = all.join();
  // Recorded in the test report, so the two figures can be read even when the test passes.
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_peak", static_cast<int>(peak));
  ASSERT_EQ(results.size(), kChildren);
  for (const auto& r : results) EXPECT_EQ(r.output, "Hello after the wait.");
  // The caller's pooled thread, and a few for what blocks briefly.
  EXPECT_LE(peak, std::max(before, rt.core_threads() + 2) + 5) << "threads before: " << before;
  // The server's own count must show 200 requests open at once. Without it, few threads could
  // simply mean that the children had run in turns.
  platform::http::Request stats;
  stats.url = url + "/stats";
  const Value counts = Value::parse(testing::send_now(platform::http::Client(), stats).body);
  EXPECT_EQ(counts["peak"], static_cast<int>(kChildren));
}

}  // namespace
}  // namespace zuv::subagent
