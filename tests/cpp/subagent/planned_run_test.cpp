/*
 * Checks the whole course of a planned run: the decision to plan, the goal and plan asked of the
 * model, the steps, and the final check that the goal was met. Each test scripts the model's
 * answers by system prompt or by step prompt, runs the loop, and then compares the result with the
 * recorded calls, the events and the log. A run with RunScope::Planned skips the decision, while
 * one without a scope takes it from the planning mode. Two tests also attach a TaskManager,
 * subscribing before the run so that the task's Spawned event reaches their receiver.
 */
#include <thread>

#include "agent/planned_run.hpp"
#include "planning_fixture.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "task/task.hpp"

namespace zuv::planning::test {
namespace {

using agent::AgentResult;
namespace events = agent::events;
using prompts::PlanningMode;

class PlannedRunTest : public PlanningTest {
 protected:
  // Counts on the current client only; tests that loop over cases put in a new client each time,
  // so the count starts again from zero.
  std::size_t classifier_calls() const { return calls_with_system(prompts::INTENT_CLASSIFICATION_PROMPT).size(); }
  // Goal tracking on; the goal "Ship", a plan of step two after step one,
  // their answers, and the goal achieved.
  void script_tracked_two_step_plan() {
    config.goal_tracking = true;
    answer_system(LlmPlanner::GOAL_SYSTEM_PROMPT,
                  ScriptedAnswer::text(R"({"description":"Ship","success_criteria":["tests pass"]})"));
    // Step two names step one as its dependency, which forces two passes and therefore two
    // progress events.
    answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT, ScriptedAnswer::text(plan_json({{"one", "first", {}}, {"two", "second", {"one"}}})));
    answer_system(LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT, ScriptedAnswer::text(R"({"achieved":true,"progress":1.0})"));
    answer_step("Execute step 1:", ScriptedAnswer::text("did one"));
    answer_step("Execute step 2:", ScriptedAnswer::text("did two"));
  }
};

TEST_F(PlannedRunTest, PlanningDecision) {
  struct Case {
    PlanningMode mode;
    std::string prompt;
    std::optional<ScriptedAnswer> classifier;  // absent: no classifier call expected
    bool planned;
  };
  // Disabled and Enabled settle the matter whatever the prompt says. On Auto the prompt's own
  // wording may settle it, and only an undecided prompt goes to the classifier. Its answer is
  // compared without regard to case or surrounding blanks: "  EXPLORE \n" means no plan.
  // "explore." with its full stop is not recognised, and the run then plans.
  const std::vector<Case> cases = {
      {PlanningMode::Disabled, "help me plan the release", std::nullopt, false},
      {PlanningMode::Enabled, "find all files named x", std::nullopt, true},
      {PlanningMode::Auto, "Where is the config loaded?", std::nullopt, false},
      {PlanningMode::Auto, "Run the latest build", std::nullopt, false},  // "latest" holds "test"
      {PlanningMode::Auto, "design the cache", std::nullopt, true},
      {PlanningMode::Auto, "Add a logout button", ScriptedAnswer::text(" Plan\n"), true},
      {PlanningMode::Auto, "Add a logout button", ScriptedAnswer::text("explore."), true},
      {PlanningMode::Auto, "Add a logout button", ScriptedAnswer::text("  EXPLORE \n"), false},
      {PlanningMode::Auto, "Add a logout button", ScriptedAnswer::text("code review"), false},
      {PlanningMode::Auto, "Add a logout button", ScriptedAnswer::text("GeneralPurpose"), true},
  };
  for (const auto& c : cases) {
    // A fresh client for each case keeps one case's scripted answer and recorded calls out of the
    // next.
    llm = std::make_shared<testing::ScriptedLlmClient>();
    if (c.classifier) answer_system(prompts::INTENT_CLASSIFICATION_PROMPT, *c.classifier);
    config.planning_mode = c.mode;
    testing::LogCapture logs;
    // The decision is called directly, without a loop, so the calls seen below can come from
    // nothing but the classifier.
    EXPECT_EQ(platform::block_on(agent::decide_planning(config, *llm, c.prompt)), c.planned) << c.prompt;
    EXPECT_EQ(classifier_calls(), c.classifier ? 1u : 0u) << c.prompt;
    if (c.classifier) {
      auto calls = llm->calls();
      EXPECT_EQ(calls[0].kind, testing::LlmCallKind::Complete);
      // The classifier gets the bare prompt as its one user message, with no tools and no
      // streaming.
      EXPECT_EQ(calls[0].messages, std::vector<llm::Message>{llm::Message::user(c.prompt)});
      EXPECT_TRUE(calls[0].tools.empty());
      EXPECT_TRUE(logs.contains(platform::log::Level::Debug, "Intent classified via LLM"));
    }
  }
}

// A classifier that cannot be reached does not fail the decision: it falls back on keywords, which
// for this prompt means planning. The logged error is the classifier's general message and not the
// scripted "offline".
TEST_F(PlannedRunTest, AFailingClassifierPlansWithAWarning) {
  answer_system(prompts::INTENT_CLASSIFICATION_PROMPT, ScriptedAnswer::failure("offline"));
  testing::LogCapture logs;
  EXPECT_TRUE(platform::block_on(agent::decide_planning(config, *llm, "Add a logout button")));
  auto warns = logs.at(platform::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "LLM intent classification failed, using keyword detection");
  EXPECT_EQ(testing::LogCapture::field_text(warns[0], "error"), "LLM intent classification failed");
}

// Follows one tracked run from end to end. The two old messages show that the history is carried
// into the result, while the goal and plan calls add nothing to it.
TEST_F(PlannedRunTest, GoalPlanStepsAndAchievementWithTheirEvents) {
  script_tracked_two_step_plan();

  EventLog log;
  const std::vector<llm::Message> history{llm::Message::user("old"), llm::Message::user("reply")};
  AgentResult r = platform::block_on(make_loop().run(
      {.history = history, .prompt = "ship it", .event_tx = log.sender(), .scope = agent::RunScope::Planned}));
  auto events = log.wait_closed();

  EXPECT_EQ(r.text, "did two");
  EXPECT_EQ(r.messages.size(), 7u);  // 2 old, plan prompt, 2 x (step prompt, answer)
  EXPECT_EQ(types_of(events).front(), "planning_start");
  std::vector<std::string> own;
  for (const auto& t : types_of(events))
    if (t == "planning_start" || t == "goal_extracted" || t == "planning_end" || t == "agent_end" ||
        t == "goal_achieved")
      own.push_back(t);
  // The steps' own events are filtered out, which leaves the order of the run's stages.
  // goal_achieved comes after agent_end, so a listener that stopped reading at agent_end would
  // miss it.
  EXPECT_EQ(own, (std::vector<std::string>{"planning_start", "goal_extracted", "planning_end", "agent_end",
                                           "goal_achieved"}));
  EXPECT_EQ(types_of(events).back(), "goal_achieved");
  EXPECT_EQ(all_of<events::PlanningStart>(events)[0].prompt, "ship it");
  EXPECT_EQ(all_of<events::GoalExtracted>(events)[0].goal.success_criteria, std::vector<std::string>{"tests pass"});
  auto plan_end = all_of<events::PlanningEnd>(events)[0];
  EXPECT_EQ(plan_end.estimated_steps, 2u);
  EXPECT_EQ(plan_end.plan.steps[1].dependencies, std::vector<std::string>{"one"});
  auto end = all_of<events::AgentEnd>(events);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].text, "did two");
  EXPECT_FALSE(end[0].meta);
  auto achieved = all_of<events::GoalAchieved>(events)[0];
  EXPECT_EQ(achieved.goal, "Ship");
  // Despite its name this field holds the number of messages in the result, here 7, and not the
  // plan's 2 steps.
  EXPECT_EQ(achieved.total_steps, r.messages.size());
  // Scripted answers come at once, so the duration may well be 0 milliseconds.
  EXPECT_GE(achieved.duration_ms, 0);
  EXPECT_EQ(all_of<events::GoalProgress>(events).size(), 2u);

  // Order of the model calls: goal, plan, the steps, the achievement check on the result text.
  auto calls = llm->calls();
  // One goal call, one plan call, two steps and one check. There is no classifier call, because
  // the scope already asks for a plan.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(has_system(calls[0], LlmPlanner::GOAL_SYSTEM_PROMPT));
  EXPECT_TRUE(has_system(calls[1], LlmPlanner::PLAN_SYSTEM_PROMPT));
  EXPECT_EQ(calls[1].messages[0].text(), "ship it");
  EXPECT_TRUE(has_system(calls[4], LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT));
  // The check judges the text of the last step's answer, together with the extracted goal and its
  // criteria.
  EXPECT_EQ(calls[4].messages[0].text(), "Goal: Ship\nSuccess Criteria: tests pass\nCurrent State: did two");
}

// A listener with no room makes the plan's own events wait on the loop, not
// on a worker (which the blocking check would refuse), and none is lost or
// moved out of order.
TEST_F(PlannedRunTest, APlansEventsWaitForRoomWithoutHoldingAWorker) {
  script_tracked_two_step_plan();

  // Room for a single event, so the run has to wait as soon as the reader falls one behind.
  auto [tx, rx] = platform::channel<agent::AgentEvent>(1);
  agent::AgentLoop loop = make_loop();
  // The sender is moved into the request, so the test keeps none. The channel closes when the run
  // lets go of it, and that is what ends the reading loop below.
  agent::RunRequest request{.prompt = "ship it", .event_tx = std::move(tx), .scope = agent::RunScope::Planned};
  // Spawned, not blocked on: this thread must stay free to read, since the run cannot finish until
  // someone makes room in the channel.
  platform::Task<AgentResult> run = platform::spawn(loop.run(std::move(request)));
  // Nothing is read until the goal is asked for: the planning start fills
  // the channel, and every later event finds it full.
  while (llm->calls().empty()) std::this_thread::yield();
  std::vector<std::string> own;
  for (auto got = rx.recv(); got; got = rx.recv()) {
    // types_of takes a list, so each event is wrapped in a list of one to get its name.
    const std::string type = testing::types_of(std::vector<agent::AgentEvent>{*got}).front();
    if (type != "text_delta" && type != "turn_start" && type != "turn_end" && type != "agent_start") own.push_back(type);
  }
  // Joined only after the channel has been drained. Joining first would leave the run waiting for
  // room and this thread waiting for the run.
  EXPECT_EQ(run.join().text, "did two");
  EXPECT_EQ(own.front(), "planning_start");
  EXPECT_EQ(own.back(), "goal_achieved");
  for (const char* step_event : {"step_start", "step_end", "goal_progress"})
    EXPECT_EQ(std::count(own.begin(), own.end(), step_event), 2) << step_event;
}

// All three side calls go wrong, each in its own way: prose instead of JSON, JSON cut short, and a
// failed call. Each one is replaced by a fallback with a warning, and the run still completes.
TEST_F(PlannedRunTest, GarbageAndFailuresFallBackWithWarnings) {
  config.goal_tracking = true;
  answer_system(LlmPlanner::GOAL_SYSTEM_PROMPT, ScriptedAnswer::text("I cannot help with goals."));
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT, ScriptedAnswer::text(R"({"goal": "g", "steps": [})"));
  answer_system(LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT, ScriptedAnswer::failure("evaluator down"));
  answer_step("Execute step 1:", ScriptedAnswer::text("half"));
  answer_step("Execute step 2:", ScriptedAnswer::text("everything is done"));

  testing::LogCapture logs;
  EventLog log;
  AgentResult r = platform::block_on(
      make_loop().run({.prompt = "short task", .event_tx = log.sender(), .scope = agent::RunScope::Planned}));
  auto events = log.wait_closed();

  std::vector<std::string> warnings;
  for (const auto& w : logs.at(platform::log::Level::Warn)) warnings.push_back(w.message);
  // The full list is compared, so the order of the stages counts and an extra warning from
  // anywhere in the run fails the test.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "LLM goal extraction failed, using fallback: Failed to parse goal JSON from LLM response",
                          "LLM plan creation failed, using fallback: Failed to parse plan JSON from LLM response",
                          "LLM achievement check failed, using fallback: LLM call failed during achievement check"}));
  auto goal = all_of<events::GoalExtracted>(events).at(0).goal;
  // The fallback goal takes the user's prompt as its description and brings criteria of its own.
  EXPECT_EQ(goal.description, "short task");
  EXPECT_EQ(goal.success_criteria.size(), 2u);
  auto plan = all_of<events::PlanningEnd>(events).at(0).plan;
  EXPECT_EQ(plan.complexity, Complexity::Simple);
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].id, "step-1");
  // The fallback steps have no dependencies, so they ran side by side.
  EXPECT_EQ(r.text,
            "The following steps were executed in parallel:\n- Step 1 (step-1): half\n- Step 2 (step-2): everything is "
            "done\n\nContinue with the next steps.\n");
  // The fallback verdict read "done" in the result text.
  EXPECT_EQ(all_of<events::GoalAchieved>(events).size(), 1u);
  bool asked = false;
  // "Execute step 1" appears twice: first as the prefix given to a step's prompt, then as the
  // fallback step's own content. The search covers all calls because the two steps run side by
  // side and may be recorded in either order.
  for (const auto& c : llm->calls()) asked = asked || last_user_text(c) == "Execute step 1: Execute step 1 of the plan\n\n";
  EXPECT_TRUE(asked);
}

// One call for the plan and one for its step: without goal tracking neither the goal nor the
// achievement check costs a model call.
TEST_F(PlannedRunTest, WithoutGoalTrackingOnlyThePlanIsAsked) {
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT, ScriptedAnswer::text(plan_json({{"x", "only", {}}})));
  answer_step("Execute step 1:", ScriptedAnswer::text("finished"));
  AgentResult r = platform::block_on(make_loop().run({.prompt = "p", .scope = agent::RunScope::Planned}));
  EXPECT_EQ(r.text, "finished");
  auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(has_system(calls[0], LlmPlanner::PLAN_SYSTEM_PROMPT));
  EXPECT_EQ(calls[1].kind, testing::LlmCallKind::Complete);  // nobody listens: no streaming
}

// The plan's only step fails, so the run throws before its closing stages: no agent_end, no
// goal_achieved, and the model is not asked whether the goal was met.
TEST_F(PlannedRunTest, AFailingPlanSendsNoEndEvents) {
  config.goal_tracking = true;
  config.circuit_breaker_threshold = 1;
  answer_system(LlmPlanner::GOAL_SYSTEM_PROMPT, ScriptedAnswer::text(R"({"description":"G","success_criteria":[]})"));
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT, ScriptedAnswer::text(plan_json({{"x", "only", {}}})));
  answer_step("Execute step 1:", ScriptedAnswer::failure("no"));
  EventLog log;
  EXPECT_THROW(
      platform::block_on(make_loop().run({.prompt = "p", .event_tx = log.sender(), .scope = agent::RunScope::Planned})),
      Error);
  // The log still closes after an exception, so the events sent before the failure can be read.
  auto events = log.wait_closed();
  EXPECT_TRUE(all_of<events::AgentEnd>(events).empty());
  EXPECT_TRUE(all_of<events::GoalAchieved>(events).empty());
  EXPECT_TRUE(calls_with_system(LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT).empty());
}


// The result of the task a run recorded: its id comes with the manager's
// Spawned event.
std::optional<task::TaskResult> finished_task(const task::TaskManager& manager,
                                              platform::BroadcastReceiver<task::TaskEvent>& rx) {
  // Waits at most five seconds, so a run that recorded no task yields an empty result instead of
  // hanging the test. Call it after the run has ended, when the task's outcome has been stored.
  auto ev = rx.recv(platform::deadline_after(std::chrono::seconds(5)));
  if (!ev.has_value()) return std::nullopt;
  auto* spawned = std::get_if<task::TaskEvent::Spawned>(&ev.value->value);
  // Looks at the first event alone: if that is not Spawned there is no id to ask with, and the
  // result is empty.
  return spawned ? manager.result(spawned->task_id) : std::nullopt;
}

// No scope is given, so the run itself goes through the decision: the keywords leave this prompt
// open, the classifier's answer leads to a plan, and steps a and b run before c.
TEST_F(PlannedRunTest, ARunWithSessionOnAutoClassifiesPlansAndReportsEveryStep) {
  config.goal_tracking = true;
  answer_system(prompts::INTENT_CLASSIFICATION_PROMPT, ScriptedAnswer::text("GeneralPurpose"));
  answer_system(LlmPlanner::GOAL_SYSTEM_PROMPT,
                ScriptedAnswer::text(R"({"description":"Logout","success_criteria":["button works"]})"));
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT,
                ScriptedAnswer::text(plan_json({{"a", "markup", {}}, {"b", "handler", {}}, {"c", "wire", {"a", "b"}}})));
  answer_system(LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT, ScriptedAnswer::text(R"({"achieved":true,"progress":1.0})"));
  answer_step("Execute step 1:", ScriptedAnswer::text("did a"));
  answer_step("Execute step 2:", ScriptedAnswer::text("did b"));
  answer_step("Execute step 3:", ScriptedAnswer::text("did c"));

  auto manager = std::make_shared<task::TaskManager>();
  // Taken before the run starts, so that the Spawned event is waiting here when finished_task
  // reads it afterwards.
  auto task_events = manager->subscribe();
  EventLog log;
  agent::AgentLoop loop = make_loop();
  loop.with_task_manager(manager);
  AgentResult r =
      platform::block_on(loop.run({.prompt = "Add a logout button", .session_id = "sess", .event_tx = log.sender()}));
  auto events = log.wait_closed();

  EXPECT_EQ(r.text, "did c");
  // Plan prompt, summary of the side-by-side pass, then step 3's prompt and answer.
  EXPECT_EQ(r.messages.size(), 4u);
  // Each scripted step answer counts 15 tokens, so 3 x 15 = 45. The classifier, goal, plan and
  // check calls would have raised the sum.
  EXPECT_EQ(r.usage.total_tokens, 45u);  // the three steps; the side calls are not counted

  std::vector<std::string> own;  // the events of the planned run and its plan, without the steps' turns
  for (const auto& t : types_of(events))
    if (t != "agent_start" && t != "turn_start" && t != "text_delta" && t != "turn_end") own.push_back(t);
  // Both steps of the first pass start before either ends, and progress follows only once both
  // have ended. The list holds names without ids, so it does not depend on which of the two
  // finishes first.
  EXPECT_EQ(own, (std::vector<std::string>{"planning_start", "goal_extracted", "planning_end", "step_start",
                                           "step_start", "step_end", "step_end", "goal_progress", "step_start",
                                           "step_end", "goal_progress", "agent_end", "goal_achieved"}));
  auto starts = all_of<events::StepStart>(events);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].step_id, "c");
  EXPECT_EQ(starts[2].step_number, 3u);
  EXPECT_EQ(starts[2].total_steps, 3u);
  for (const auto& e : all_of<events::StepEnd>(events)) EXPECT_EQ(e.status, TaskStatus::Completed) << e.step_id;
  auto progress = all_of<events::GoalProgress>(events);
  EXPECT_EQ(progress[0].completed_steps, 2u);
  EXPECT_EQ(progress[1].completed_steps, 3u);
  EXPECT_FLOAT_EQ(progress[1].progress, 1.0f);
  EXPECT_EQ(all_of<events::AgentStart>(events).size(), 3u);  // one turn cycle per step
  EXPECT_EQ(all_of<events::AgentEnd>(events).at(0).text, "did c");

  // Classifier, goal and plan come first, the achievement check last; the
  // steps stream, the side calls do not.
  auto calls = llm->calls();
  // Classifier, goal and plan are calls 0 to 2, the three steps 3 to 5, and the check is call 6.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_TRUE(has_system(calls[0], prompts::INTENT_CLASSIFICATION_PROMPT));
  EXPECT_TRUE(has_system(calls[1], LlmPlanner::GOAL_SYSTEM_PROMPT));
  EXPECT_TRUE(has_system(calls[2], LlmPlanner::PLAN_SYSTEM_PROMPT));
  EXPECT_TRUE(has_system(calls[6], LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT));
  // Calls 3 and 4 belong to the side-by-side steps and may swap places; the test on kind holds
  // either way.
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].kind, i >= 3 && i <= 5 ? testing::LlmCallKind::Streaming : testing::LlmCallKind::Complete) << i;

  auto recorded = finished_task(*manager, task_events);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->success);
  // The recorded output carries the same final text that the caller received.
  EXPECT_EQ(recorded->output["text"], "did c");
}

// Step b depends on a, so a's failure leaves nothing to run and no success to return. The caller
// and the recorded task must both learn of it.
TEST_F(PlannedRunTest, APlannedRunWhoseStepsAllFailedFailsWithTheLastStepError) {
  config.planning_mode = PlanningMode::Enabled;
  config.circuit_breaker_threshold = 1;
  answer_system(LlmPlanner::PLAN_SYSTEM_PROMPT,
                ScriptedAnswer::text(plan_json({{"a", "first", {}}, {"b", "second", {"a"}}})));
  answer_step("Execute step 1:", ScriptedAnswer::failure("model down"));

  auto manager = std::make_shared<task::TaskManager>();
  auto task_events = manager->subscribe();
  EventLog log;
  agent::AgentLoop loop = make_loop();
  loop.with_task_manager(manager);
  std::string error;
  try {
    platform::block_on(loop.run({.prompt = "p", .event_tx = log.sender()}));
    FAIL() << "the run succeeded";
  } catch (const Error& e) {
    error = e.what();
  }
  auto events = log.wait_closed();
  // Compares the beginning alone, leaving the detail that follows the prefix open.
  EXPECT_EQ(error.rfind("LLM call failed", 0), 0u) << error;
  auto ends = all_of<events::StepEnd>(events);
  // A single step_end, as b never started; it needs no scripted answer for the same reason.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, TaskStatus::Failed);
  EXPECT_TRUE(all_of<events::AgentEnd>(events).empty());
  auto recorded = finished_task(*manager, task_events);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->success);
  // The task stores the very text the caller caught, as the one entry of its output.
  EXPECT_EQ(recorded->output, (Value{{"error", error}}));
}

// Cancels while a side call is still waiting. Failures of these calls are normally covered by
// fallbacks, so this makes sure that a cancel ends the run and is not taken for one more failure
// to plan around.
TEST_F(PlannedRunTest, CancellingDuringAPlannerCallEndsTheRunPromptly) {
  struct Case {
    const char* name;
    PlanningMode mode;
    bool goal_tracking;
    std::string_view stalled_system;  // the call that never answers by itself
    std::size_t calls_before_cancel;
  };
  // The last number says which call stalls. On Enabled no classifier is asked, so the goal is call
  // 1; on Auto with goal tracking the classifier and the goal come first, which makes the plan
  // call 3.
  const std::vector<Case> cases = {
      {"classifier", PlanningMode::Auto, false, prompts::INTENT_CLASSIFICATION_PROMPT, 1},
      {"goal", PlanningMode::Enabled, true, LlmPlanner::GOAL_SYSTEM_PROMPT, 1},
      {"plan", PlanningMode::Auto, true, LlmPlanner::PLAN_SYSTEM_PROMPT, 3},
  };
  for (const auto& c : cases) {
    llm = std::make_shared<testing::ScriptedLlmClient>();
    config.planning_mode = c.mode;
    config.goal_tracking = c.goal_tracking;
    // Answers only after a pause that the token ends; should the token not
    // reach the call, the test fails on its time check.
    ScriptedAnswer stall = ScriptedAnswer::text("never");
    stall.delay = std::chrono::seconds(30);
    // Scripted before the ready answers below, because one of those may be for the same prompt and
    // the stalled answer has to be the one that the call meets.
    answer_system(c.stalled_system, stall);
    answer_system(prompts::INTENT_CLASSIFICATION_PROMPT, ScriptedAnswer::text("plan"));
    answer_system(LlmPlanner::GOAL_SYSTEM_PROMPT, ScriptedAnswer::text(R"({"description":"G","success_criteria":[]})"));
    // A step started in spite of the cancel would be answered at once and show up as an extra call
    // and a step_start event.
    llm->set_default(ScriptedAnswer::text("a step ran"));

    platform::CancellationToken token;
    std::thread canceller([&] {
      // Waiting for the call count places the cancel inside the stalled call, with no guess at
      // timing.
      if (llm->wait_for_calls(c.calls_before_cancel)) token.cancel();
    });
    testing::LogCapture logs;
    EventLog log;
    std::optional<std::string> error;
    const auto started = std::chrono::steady_clock::now();
    try {
      platform::block_on(make_loop().run({.prompt = "Add a logout button", .event_tx = log.sender(), .cancel = token}));
    } catch (const Error& e) {
      error = e.what();
    }
    // Measured before the join, so it covers the run alone.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The thread refers to this round's token and client, so it has to end before the next round
    // replaces them.
    canceller.join();
    auto events = log.wait_closed();

    // Far below the 30-second stall, with room left for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(8)) << c.name;
    EXPECT_EQ(error, "Operation cancelled by user") << c.name;
    EXPECT_EQ(llm->call_count(), c.calls_before_cancel) << c.name;  // nothing asked after the cancel
    EXPECT_TRUE(all_of<events::StepStart>(events).empty()) << c.name;
    EXPECT_TRUE(all_of<events::AgentEnd>(events).empty()) << c.name;
  }
}

}  // namespace
}  // namespace zuv::planning::test
