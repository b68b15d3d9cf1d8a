/*
 * Checks how an agent loop carries out a plan: which steps run side by side, what the conversation
 * holds afterwards, and what a failed or cancelled step leaves behind. Most tests build an
 * ExecutionPlan by hand and pass it with RunScope::Plan, so the model is asked for the steps
 * alone; the cancellation test has the scripted model supply the plan first. Answers are matched
 * by how a step's prompt opens, such as "Execute step 1:". Tests that watch events read them after
 * the run, once wait_closed has returned.
 */
#include <atomic>
#include <thread>

#include "planning_fixture.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"

namespace zuv::planning::test {
namespace {

using agent::AgentResult;
namespace events = agent::events;

// Holds the calls of the named steps until all of them have arrived, so a
// plan that ran them one after the other fails them at the time-out.
class Barrier {
 public:
  explicit Barrier(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

  // Runs inside the model's call hook and blocks the calling thread, so two gated steps get
  // through only if each has a thread of its own. A call that matches no prefix returns at once,
  // uncounted. Nothing lowers the count afterwards, so one Barrier serves one plan.
  void gate(const RecordedLlmCall& call) {
    bool gated = false;
    for (const auto& p : prefixes_) gated = gated || is_step_call(call, p);
    if (!gated) return;
    std::unique_lock lk(mu_);
    ++arrived_;
    max_waiting_ = std::max(max_waiting_, arrived_);
    cv_.notify_all();
    // The wait releases the lock so the other step can enter and be counted. With two prefixes the
    // first arrival finds 1 >= 2 false and sleeps; the second raises the count to 2, wakes the
    // first and passes without sleeping. The predicate also covers spurious wake-ups.
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return arrived_ >= static_cast<int>(prefixes_.size()); }))
      throw Error("barrier timed out: the steps did not run side by side");
  }
  int max_waiting() {
    std::lock_guard lk(mu_);
    return max_waiting_;
  }

 private:
  std::vector<std::string> prefixes_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int max_waiting_ = 0;
};

// Dependencies name other steps by id, not by their number in the plan.
Task step(std::string id, std::string content, std::vector<std::string> deps = {}) {
  Task t;
  t.id = std::move(id);
  t.content = std::move(content);
  t.dependencies = std::move(deps);
  return t;
}

ExecutionPlan plan_of(std::vector<Task> steps, std::string goal = "the goal") {
  ExecutionPlan p;
  p.goal = std::move(goal);
  p.steps = std::move(steps);
  // Counted from p.steps, because the parameter has already been moved from.
  p.estimated_steps = p.steps.size();
  return p;
}

class PlanExecutionTest : public PlanningTest {};

// Steps a and b depend on nothing and form the first pass; c needs both and runs in a second. The
// conversation takes in one summary of the first pass in place of the two steps' own prompts and
// answers.
TEST_F(PlanExecutionTest, IndependentStepsRunSideBySideThenTheDependentOne) {
  config.goal_tracking = true;
  answer_step("Execute step 1:", ScriptedAnswer::text("A done", {10, 1, 11, std::nullopt, std::nullopt}));
  answer_step("Execute step 2:", ScriptedAnswer::text("B done", {20, 2, 22, std::nullopt, std::nullopt}));
  answer_step("Execute step 3:", ScriptedAnswer::text("C done", {30, 3, 33, std::nullopt, std::nullopt}));
  auto barrier = std::make_shared<Barrier>(std::vector<std::string>{"Execute step 1:", "Execute step 2:"});
  llm->on_call([barrier](const RecordedLlmCall& call) { barrier->gate(call); });
  agent::AgentLoop loop(llm, exec, tools::ToolContext(ws.path()), config);

  EventLog log;
  const std::vector<llm::Message> history{llm::Message::user("earlier")};
  AgentResult r = platform::block_on(
      loop.run({.history = history,
                .event_tx = log.sender(),
                .scope = agent::RunScope::Plan,
                .plan = plan_of({step("a", "do A"), step("b", "do B"), step("c", "do C", {"a", "b"})})}));
  auto events = log.wait_closed();
  EXPECT_EQ(barrier->max_waiting(), 2);

  // history, plan prompt, parallel summary, C's prompt, C's answer
  ASSERT_EQ(r.messages.size(), 5u);
  EXPECT_EQ(r.messages[0], history[0]);
  EXPECT_EQ(r.messages[1].text(), "Goal: the goal\n\nExecute the following plan step by step:\n1. do A\n2. do B\n3. do C\n");
  EXPECT_EQ(r.messages[2].text(),
            "The following steps were executed in parallel:\n- Step 1 (a): A done\n- Step 2 (b): B done\n\nContinue "
            "with the next steps.\n");
  EXPECT_EQ(r.messages[3].text(), "Execute step 3: do C\n");
  EXPECT_EQ(r.text, "C done");
  // Usage adds up over both passes, field by field: 10 + 20 + 30 = 60, 1 + 2 + 3 = 6 and 11 + 22 +
  // 33 = 66.
  EXPECT_EQ(r.usage, (llm::TokenUsage{60, 6, 66, std::nullopt, std::nullopt}));

  // C saw the summary; A and B each saw only the plan conversation.
  for (const auto& c : llm->calls()) {
    if (is_step_call(c, "Execute step 3:")) { EXPECT_EQ(c.messages.size(), 4u); }
    if (is_step_call(c, "Execute step 1:")) { EXPECT_EQ(c.messages.size(), 3u); }
  }

  auto starts = all_of<events::StepStart>(events);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].step_id, "a");
  EXPECT_EQ(starts[1].step_id, "b");
  EXPECT_EQ(starts[2].step_number, 3u);
  EXPECT_EQ(starts[2].total_steps, 3u);
  auto ends = all_of<events::StepEnd>(events);
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& e : ends) EXPECT_EQ(e.status, TaskStatus::Completed);
  // Steps a and b may finish in either order, so only the last end is tied to an id.
  EXPECT_EQ(ends[2].step_id, "c");
  auto progress = all_of<events::GoalProgress>(events);
  // Progress is sent once per pass, not once per step: 2 of 3 after a and b, then 3 of 3 after c.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].completed_steps, 2u);
  EXPECT_FLOAT_EQ(progress[0].progress, 2.0f / 3.0f);
  EXPECT_EQ(progress[1].completed_steps, 3u);
  EXPECT_EQ(progress[1].goal, "the goal");
  // Steps send no agent_end of their own.
  EXPECT_TRUE(all_of<events::AgentEnd>(events).empty());
}

TEST_F(PlanExecutionTest, SummaryLinesSortAsPlainText) {
  llm->set_default(ScriptedAnswer::text("ok"));
  std::vector<Task> steps;
  for (int i = 1; i <= 10; ++i) steps.push_back(step("s" + std::to_string(i), "work"));
  AgentResult r = platform::block_on(make_loop().run({.scope = agent::RunScope::Plan, .plan = plan_of(steps)}));
  const std::string text = r.text;
  // The lines are ordered as strings: after "Step 1" a space sorts before the digit 0, so step 10
  // lands between steps 1 and 2. Searching backwards from position 0 tests just the start of the
  // text.
  EXPECT_EQ(text.rfind("The following steps were executed in parallel:\n- Step 1 (s1): ok\n- Step 10 (s10): ok\n- Step 2 (s2): ok\n", 0), 0u)
      << text;
  // The plan prompt and one summary, since ten independent steps make a single pass.
  EXPECT_EQ(r.messages.size(), 2u);
}

// Step c waits for b, which fails, and d names an id that no step has. Both stay pending, and the
// run ends with a warning instead of hanging. Because a succeeded, the caller still gets a result
// and no exception.
TEST_F(PlanExecutionTest, DependentsOfAFailedStepEndInADeadlock) {
  testing::LogCapture logs;
  answer_step("Execute step 1:", ScriptedAnswer::text("first ok"));
  answer_step("Execute step 2:", ScriptedAnswer::failure("model refused"));
  config.circuit_breaker_threshold = 1;
  EventLog log;
  AgentResult r = platform::block_on(make_loop().run(
      {.event_tx = log.sender(),
       .scope = agent::RunScope::Plan,
       .plan = plan_of({step("a", "A"), step("b", "B", {"a"}), step("c", "C", {"b"}), step("d", "D", {"nowhere"})})}));
  auto events = log.wait_closed();

  EXPECT_EQ(r.text, "first ok");  // the failed step left the conversation as it was
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn,
                            "Plan deadlock detected: 2 pending steps with unresolvable dependencies"));
  EXPECT_TRUE(logs.contains(platform::log::Level::Error, "Plan step 'b' failed: LLM call failed: "));
  auto ends = all_of<events::StepEnd>(events);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].step_id, "b");
  EXPECT_EQ(ends[1].status, TaskStatus::Failed);
  EXPECT_EQ(ends[1].step_number, 2u);
  EXPECT_TRUE(all_of<events::GoalProgress>(events).empty());  // goal tracking is off
}

// Step a fails and b never becomes ready, so no step succeeded and the run throws a's error
// instead of returning a result.
TEST_F(PlanExecutionTest, APlanWhoseOnlyAttemptsFailedReturnsTheError) {
  config.circuit_breaker_threshold = 1;
  llm->set_default(ScriptedAnswer::failure("down"));
  try {
    platform::block_on(
        make_loop().run({.scope = agent::RunScope::Plan, .plan = plan_of({step("a", "A"), step("b", "B", {"a"})})}));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "LLM call failed: down");
  }
}

TEST_F(PlanExecutionTest, AnEmptyPlanEndsWithThePlanPrompt) {
  AgentResult r = platform::block_on(make_loop().run({.scope = agent::RunScope::Plan, .plan = plan_of({}, "nothing")}));
  // With no steps the last message is the plan prompt itself, and its list of steps is empty
  // between the two closing newlines.
  EXPECT_EQ(r.text, "Goal: nothing\n\nExecute the following plan step by step:\n\n");
  EXPECT_EQ(r.usage, llm::TokenUsage{});
  EXPECT_EQ(llm->call_count(), 0u);
}

TEST_F(PlanExecutionTest, CancellingThePlannedRunStopsItsSteps) {
  config.planning_mode = prompts::PlanningMode::Enabled;
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT,
                ScriptedAnswer::text(plan_json({{"s1", "slow", {}}, {"s2", "later", {"s1"}}})));
  // Answers only after a pause that the token ends.
  ScriptedAnswer stall = ScriptedAnswer::text("never");
  stall.delay = std::chrono::seconds(30);
  answer_step("Execute step 1:", stall);
  answer_step("Execute step 2:", ScriptedAnswer::text("should not run"));

  platform::CancellationToken token;
  std::thread canceller([&] {
    // The first call is the plan, the second the stalled step.
    if (llm->wait_for_calls(2)) token.cancel();
  });
  EventLog log;
  std::optional<std::string> error;
  const auto started = std::chrono::steady_clock::now();
  try {
    platform::block_on(make_loop().run(
        {.prompt = "go", .event_tx = log.sender(), .cancel = token, .scope = agent::RunScope::Planned}));
  } catch (const Error& e) {
    error = e.what();
  }
  canceller.join();
  auto events = log.wait_closed();
  // The limit lies well under the 30-second stall, so a run that sat out the pause instead of
  // heeding the token fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The optional stays empty if the run returns normally, which fails this comparison too.
  EXPECT_EQ(error, "Operation cancelled by user");
  for (const auto& c : llm->calls()) EXPECT_FALSE(is_step_call(c, "Execute step 2:"));
  EXPECT_TRUE(all_of<events::AgentEnd>(events).empty());
}

}  // namespace
}  // namespace zuv::planning::test
