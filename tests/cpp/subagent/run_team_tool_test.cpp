// The "run_team" tool: its argument reading (object and array forms), schema
// and description, the report, and whole calls whose members are child runs
// over a scripted model, with unknown agent types for each member.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_children.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "subagent/internal/task_executor.hpp"
#include "subagent/subagent.hpp"
#include "subagent/internal/run_team_tool.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/temp_workspace.hpp"
#include "tools/registry.hpp"
#include "subagent/internal/task_tools.hpp"

namespace zuv::subagent {
namespace {

using testing::RecordedLlmCall;
using testing::ScriptedAnswer;
using testing::ScriptedLlmClient;
using testing::TempWorkspace;

// Checks the run_team tool from its argument reader and report text up to whole team runs over one
// scripted model. Lead, workers and reviewer share that model, so rules match each call by the
// text that opens its conversation, and the first matching rule answers. SetUp therefore registers
// the intent and planning rules before a test adds its own for the members. A call then passes
// from the planner to the lead, whose JSON names the tasks, on to a worker per task and to the
// reviewer, and ends as a report or an Error with a cause.
TEST(RunTeamParamsReading, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* error;  // a fragment of the reader's message; empty: accepted
  };
  // Null is accepted for `max_steps` but not for an agent name, and an unknown key such as
  // `colour` is ignored. The array form is stricter: it needs exactly five elements, so even an
  // unset `max_steps` must be written as null.
  const std::vector<Case> cases = {
      {R"({"goal":"g"})", ""},
      {R"({"goal":"g","max_steps":null,"colour":{"x":[1]}})", ""},
      {R"({"goal":"g","lead_agent":"plan","worker_agent":"explore","reviewer_agent":"general","max_steps":0})", ""},
      {R"({})", "missing field `goal`"},
      {R"({"lead_agent":"general"})", "missing field `goal`"},
      {R"({"goal":"g","lead_agent":null})", "invalid type: null, expected a string"},
      {R"({"goal":"g","reviewer_agent":7})", "invalid type: integer `7`, expected a string"},
      {R"({"goal":"g","max_steps":-1})", "invalid value: integer `-1`"},
      {R"({"goal":"g","max_steps":2.5})", "invalid type: floating point `2.5`"},
      {R"(["g","general","explore","plan",null])", ""},
      {R"(["g","general","explore","plan",3])", ""},
      {R"(["g","general","explore","plan"])", "invalid length 4, expected struct RunTeamParams with 5 elements"},
      {R"(["g"])", "invalid length 1, expected struct RunTeamParams with 5 elements"},
      {R"(["g","a","b","c",null,1])", "invalid length 6, expected fewer elements in array"},
      {R"("g")", "expected struct RunTeamParams"},
      {"null", "expected struct RunTeamParams"},
  };
  for (const auto& c : cases) {
    // Adds the JSON text to any failure below, since all cases share the same expectations.
    SCOPED_TRACE(c.json);
    const Value v = json::from_str<Value>(c.json);
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(read_run_team_params(v));
      continue;
    }
    try {
      read_run_team_params(v);
      // Reached only if the reader did not throw on input it should refuse.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // Searches for a fragment, so the reader may put more text around it.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The accepted cases above only show that nothing is thrown; from here on the values themselves
  // are checked.
  RunTeamParams only_goal = read_run_team_params(json::from_str<Value>(R"({"goal":"g"})"));
  EXPECT_EQ(only_goal.lead_agent, "general");
  EXPECT_EQ(only_goal.worker_agent, "general");
  EXPECT_EQ(only_goal.reviewer_agent, "general");
  EXPECT_FALSE(only_goal.max_steps);
  // Each position gets a different letter, so two swapped agent fields would show.
  RunTeamParams positional = read_run_team_params(json::from_str<Value>(R"(["g","a","b","c",3])"));
  EXPECT_EQ(positional.goal, "g");
  EXPECT_EQ(positional.lead_agent, "a");
  EXPECT_EQ(positional.worker_agent, "b");
  EXPECT_EQ(positional.reviewer_agent, "c");
  EXPECT_EQ(positional.max_steps, 3u);
}

TEST(TeamReport, HeaderAndBlocks) {
  agent_teams::TeamRunResult r;
  // An empty result still gives the header and its blank line, with no task blocks.
  EXPECT_EQ(team_report(r), "Team run complete. Done: 0, Rejected: 0, Rounds: 0\n\n");
  agent_teams::TeamTask done;
  done.description = "write docs";
  done.result = "wrote README";
  // Left without a result, to reach the "(no result)" text.
  agent_teams::TeamTask bare;
  bare.description = "no result";
  agent_teams::TeamTask rejected;
  rejected.description = "fix bug";
  // Set although the expected report leaves it out: a rejected task shows its description only.
  rejected.result = "gave up";
  r.done_tasks = {done, bare};
  r.rejected_tasks = {rejected};
  r.rounds = 12;
  EXPECT_EQ(team_report(r),
            "Team run complete. Done: 2, Rejected: 1, Rounds: 12\n\n"
            "[DONE] write docs\n  Result: wrote README\n\n"
            "[DONE] no result\n  Result: (no result)\n\n"
            "[REJECTED] fix bug\n\n");
}

// Looks at the first message only, so later turns of the same conversation match too. `rfind` with
// position 0 can match only at the start, which makes it a prefix test. Intent calls are left out,
// as they have a rule of their own.
bool opens_with(const RecordedLlmCall& c, const std::string& prefix) {
  return !test::is_intent_call(c) && !c.messages.empty() && c.messages.front().text().rfind(prefix, 0) == 0;
}

// The lead's prompt reads as a planning request to the run's style
// detection, so its run plans: the planner is given one step, and that
// step's turn is where the lead answers.
bool is_plan_call(const RecordedLlmCall& c) {
  return c.system && c.system->rfind("You are a planning assistant.", 0) == 0;
}
// Must agree with the plan scripted in SetUp, whose only step is described as "split the goal". If
// one changes without the other, the lead's turn is no longer recognised.
constexpr const char* kLeadStep = "Execute step 1: split the goal";
// The lead is known either by its opening prompt or, once its run has a plan, by the step text in
// the last message. The first test does not exclude the planner's call, so the planning rule has
// to be registered earlier.
bool lead_turn(const RecordedLlmCall& c) {
  return opens_with(c, "You are the lead agent in a team.") ||
         (!is_plan_call(c) && !c.messages.empty() && c.messages.back().text().rfind(kLeadStep, 0) == 0);
}

// Members are built in the order they are declared: the executor needs the workspace and the
// model, and the tool needs the executor. Reordering them would hand over members that are not yet
// built.
class RunTeamToolTest : public ::testing::Test {
 protected:
  TempWorkspace ws{"zuv-run-team"};
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  std::shared_ptr<TaskExecutor> executor =
      std::make_shared<TaskExecutor>(std::make_shared<AgentRegistry>(), llm, ws.str(), nullptr);
  RunTeamTool tool{executor};
  tools::ToolContext ctx{ws.path()};

  void SetUp() override {
    test::answer_intent_calls(*llm);
    // The adjacent raw strings join into one JSON plan with a single step and no dependencies. It
    // stands ahead of every `lead_turn` rule, so the planner gets this plan and not the lead's
    // task list.
    llm->when(is_plan_call, ScriptedAnswer::text(R"({"goal":"g","complexity":"Simple","steps":[{"id":"step-1",)"
                                                 R"("description":"split the goal","dependencies":[]}],)"
                                                 R"("required_tools":[]})"));
  }

  // The lead splits into two tasks; the worker answers each; the reviewer
  // answers `verdict`.
  void script(const std::string& verdict) {
    // Each task string becomes the opening text of a worker's run, which is what the next two
    // rules match on. Changing a task here means changing its rule as well.
    llm->when(lead_turn, ScriptedAnswer::text(R"({"tasks": ["count files", "list dirs"]})"));
    llm->when([](const RecordedLlmCall& c) { return opens_with(c, "count files"); }, ScriptedAnswer::text("3 files"));
    llm->when([](const RecordedLlmCall& c) { return opens_with(c, "list dirs"); }, ScriptedAnswer::text("src, tests"));
    // Matches the review of either task, so both receive the same verdict.
    llm->when([](const RecordedLlmCall& c) { return opens_with(c, "Review the following completed task:"); },
              ScriptedAnswer::text(verdict));
  }

  // Runs the tool and returns the error's message with the long form of its cause, or an empty
  // string if it has none. A call that succeeds gives "no error", so a test expecting a failure
  // shows a readable mismatch. Exceptions other than Error are not caught here.
  std::pair<std::string, std::string> error_of(const Value& args) {
    try {
      platform::block_on(tool.execute(args, ctx));
    } catch (const Error& e) {
      return {e.message(), e.cause() ? e.cause()->long_form() : ""};
    }
    return {"no error", ""};
  }
};

TEST_F(RunTeamToolTest, NameDescriptionAndSchema) {
  EXPECT_EQ(tool.name(), "run_team");
  EXPECT_EQ(tool.description(),
            "Run a complex goal through a Lead\u2192Worker\u2192Reviewer team. The Lead decomposes the goal into "
            "tasks, Workers execute them concurrently, and the Reviewer approves or rejects results (with rejected "
            "tasks retried). Use when: the goal has an unknown number of subtasks, results need quality "
            "verification, or tasks may need retry with feedback.");
  const Value s = tool.parameters();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], json::from_str<Value>(R"(["goal"])"));
  // Together with `additionalProperties` being false, this fixes the accepted keys at five.
  EXPECT_EQ(s["properties"].size(), 5u);
  for (const char* agent : {"lead_agent", "worker_agent", "reviewer_agent"}) {
    EXPECT_EQ(s["properties"][agent]["default"], "general") << agent;
    EXPECT_EQ(s["properties"][agent]["type"], "string");
  }
  EXPECT_EQ(s["properties"]["lead_agent"]["description"], "Optional. Agent type for the Lead member. Default: general.");
  // Compares the whole object, so a default added to `max_steps` would fail the test.
  EXPECT_EQ(s["properties"]["max_steps"],
            json::from_str<Value>(
                R"({"type":"integer","description":"Optional. Maximum steps per team member agent."})"));
  // The goal is the one required field and has nothing to fall back on.
  EXPECT_FALSE(s["properties"]["goal"].contains("default"));
  EXPECT_EQ(s["examples"], json::from_str<Value>(
                               R"([{"goal":"Fix the failing integration test and explain the root cause.",)"
                               R"("lead_agent":"general","worker_agent":"explore","reviewer_agent":"general",)"
                               R"("max_steps":6}])"));
  // Written with its keys in byte order.
  EXPECT_EQ(json::to_string(s).rfind(R"({"additionalProperties":false,"examples":)", 0), 0u);
}

TEST_F(RunTeamToolTest, ApprovedTeamRunReport) {
  script("APPROVED: correct");
  tools::ToolOutput out = platform::block_on(tool.execute(json::from_str<Value>(R"({"goal":"survey the repo"})"), ctx));
  EXPECT_TRUE(out.success);
  EXPECT_FALSE(out.metadata);
  // Rounds stays 0 because both tasks pass their first review. The blocks follow the order of the
  // lead's task list.
  EXPECT_EQ(out.content,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
            "[DONE] count files\n  Result: 3 files\n\n"
            "[DONE] list dirs\n  Result: src, tests\n\n");
  // The lead got the goal inside its prompt; the reviewer saw each result.
  bool lead_saw_goal = false, reviewer_saw_result = false;
  // Scans all calls and collects flags, so the test does not depend on the order in which the
  // members asked the model.
  for (const auto& c : llm->calls()) {
    // The goal may be seen in the planner's call or in the lead's own turn; either is enough.
    if (is_plan_call(c) || opens_with(c, "You are the lead agent"))
      lead_saw_goal = lead_saw_goal ||
                      c.messages.front().text().find("Your goal is: survey the repo\n") != std::string::npos;
    if (opens_with(c, "Review the following") &&
        c.messages.front().text().find("Task: count files\nResult: 3 files\n") != std::string::npos)
      reviewer_saw_result = true;
  }
  EXPECT_TRUE(lead_saw_goal);
  EXPECT_TRUE(reviewer_saw_result);
}

TEST_F(RunTeamToolTest, ArgumentAndRunErrors) {
  auto [message, cause] = error_of(json::from_str<Value>(R"({"lead_agent":"general"})"));
  EXPECT_EQ(message, "Invalid run_team parameters");
  EXPECT_NE(cause.find("missing field `goal`"), std::string::npos) << cause;
  std::tie(message, cause) = error_of(json::from_str<Value>(R"({"goal":"g","lead_agent":null})"));
  EXPECT_EQ(message, "Invalid run_team parameters");
  // Has to stand before the cases below, which start runs: it shows that bad arguments are refused
  // before the model is asked anything.
  EXPECT_EQ(llm->call_count(), 0u);

  // "nope" is a valid string and passes the argument reader, so the error comes from the run and
  // carries the other message.
  std::tie(message, cause) = error_of(json::from_str<Value>(R"({"goal":"g","lead_agent":"nope"})"));
  EXPECT_EQ(message, "Team run failed");
  EXPECT_NE(cause.find("Unknown agent type: 'nope'"), std::string::npos) << cause;

  // The planner still gets its plan from SetUp; only the lead's own turn answers with prose
  // instead of JSON.
  llm->when(lead_turn, ScriptedAnswer::text("I would rather chat."));
  std::tie(message, cause) = error_of(json::from_str<Value>(R"({"goal":"g"})"));
  EXPECT_EQ(message, "Team run failed");
  // An exact match: the cause quotes the lead's answer, so the reader of the error can see what
  // was said.
  EXPECT_EQ(cause, "lead response contains no JSON object: I would rather chat.");
}

// Unlike an unknown lead, an unknown worker does not fail the call. The error text stands in as
// each task's result, goes to the reviewer, and counts as done because the scripted verdict
// approves it. The scripted worker answers "3 files" and "src, tests" therefore do not appear.
TEST_F(RunTeamToolTest, UnknownWorkerAgentBecomesTheTasksResult) {
  script("APPROVED: fine by me");
  tools::ToolOutput out =
      platform::block_on(tool.execute(json::from_str<Value>(R"({"goal":"g","worker_agent":"ghost","max_steps":2})"), ctx));
  EXPECT_EQ(out.content,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
            "[DONE] count files\n  Result: execution error: Unknown agent type: 'ghost'\n\n"
            "[DONE] list dirs\n  Result: execution error: Unknown agent type: 'ghost'\n\n");
}

// Cancelling the call while a worker's run waits on the model ends that run
// and the team with it: no further task starts and the reviewer is never asked.
TEST_F(RunTeamToolTest, CancellingTheCallStopsEveryMember) {
  // Scripted by hand instead of through `script`, because the workers must stall rather than
  // answer.
  llm->when(lead_turn, ScriptedAnswer::text(R"({"tasks": ["count files", "list dirs"]})"));
  ScriptedAnswer stall = ScriptedAnswer::text("never sent");
  stall.stall = true;
  // One predicate serves the stall rule, the call hook and the final count, so all three mean the
  // same calls.
  auto worker_turn = [](const RecordedLlmCall& c) { return opens_with(c, "count files") || opens_with(c, "list dirs"); };
  llm->when(worker_turn, stall);
  // Gives a review call an answer, so that one made by mistake would be recorded and caught by the
  // loop at the end.
  llm->when([](const RecordedLlmCall& c) { return opens_with(c, "Review the following"); },
            ScriptedAnswer::text("APPROVED"));
  std::mutex mu;
  std::condition_variable cv;
  bool worker_waits = false;
  // Signals that a worker has reached the model, so the cancel below lands in the middle of a run
  // and not before it.
  llm->on_call([&](const RecordedLlmCall& c) {
    if (!worker_turn(c)) return;
    std::lock_guard lk(mu);
    worker_waits = true;
    cv.notify_all();
  });
  platform::CancellationToken cancel;
  // Set before the spawn, since the spawned call reads `ctx` by reference. Cancelling `cancel`
  // later also reaches this copy.
  ctx.cancel = cancel;
  // Turns each ending into a string: "finished", or the error's message with a suffix if it counts
  // as cancelled. The test can then tell a cancelled run from one that failed for another reason.
  auto run = platform::spawn([&]() -> std::string {
    try {
      platform::block_on(tool.execute(json::from_str<Value>(R"({"goal":"survey"})"), ctx));
      return "finished";
    } catch (const Error& e) {
      return e.message() + (e.is_cancelled() ? " (cancelled)" : "");
    }
  });
  {
    std::unique_lock lk(mu);
    // The predicate also covers a worker that got there before this wait began.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return worker_waits; }));
  }
  // The lock is released by now, so cancelling does not hold up a call hook that needs the mutex.
  cancel.cancel();
  // The stalled call answers only its token: the run ending at all shows that it was cancelled.
  auto outcome = run.join_until(platform::deadline_after(std::chrono::seconds(30)));
  if (!outcome) {
    // The spawned call uses this test's locals by reference, so it is let go and waited for before
    // FAIL leaves the function.
    llm->release_stalls();
    run.wait();
    FAIL() << "the team run went on after cancel()";
  }
  EXPECT_EQ(*outcome, "Team run failed (cancelled)");
  std::size_t worker_calls = 0;
  for (const auto& c : llm->calls()) {
    EXPECT_FALSE(opens_with(c, "Review the following")) << "the reviewer was asked";
    if (worker_turn(c)) ++worker_calls;
  }
  EXPECT_EQ(worker_calls, 1u);  // the second task never started
}

TEST_F(RunTeamToolTest, RegisteredBesideTheTaskTools) {
  tools::ToolRegistry registry(ws.path());
  // This single call must bring all three tools; the test registers run_team nowhere else.
  register_task_with_mcp(registry, llm, std::make_shared<AgentRegistry>(), ws.str(), nullptr, nullptr);
  for (const char* name : {"task", "parallel_task", "run_team"}) EXPECT_TRUE(registry.get(name)) << name;
}

}  // namespace
}  // namespace zuv::subagent
