// The planner's awaitable calls against its blocking ones: the same request,
// the same plan, goal or verdict, the same errors, with the awaited form run
// on a worker, where a blocking wait aborts the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/runtime.hpp"
#include "planning/llm_planner.hpp"
#include "support/llm/both_forms.hpp"

namespace zuv::planning {
namespace {

// Flattens a plan to one line so that both forms can be compared as strings. Complexity is printed
// as its enum number and a step shows just its first dependency: s2 depending on s1 reads
// "s2:write<-s1;".
std::string describe(const ExecutionPlan& p) {
  std::string steps;
  for (const auto& s : p.steps) steps += s.id + ":" + s.content + (s.dependencies.empty() ? "" : "<-" + s.dependencies[0]) + ";";
  return fmt::format("plan {} {} [{}]", p.goal, static_cast<int>(p.complexity), steps);
}
std::string describe(const AgentGoal& g) {
  return fmt::format("goal {} [{}]", g.description, fmt::join(g.success_criteria, "; "));
}
std::string describe(const AchievementResponse& r) {
  return fmt::format("verdict {} {} [{}]", r.achieved, r.progress, fmt::join(r.remaining_criteria, "; "));
}

// Names the planner call to make, so one table of cases can drive both forms.
enum class Call { Plan, Goal, Achievement };

// The client is held by reference across the waits, so it must outlive the coroutine.
platform::Async<std::string> awaited(llm::LlmClient& c, Call call) {
  std::string out;
  if (call == Call::Plan) {
    const ExecutionPlan plan = co_await LlmPlanner::create_plan(c, "the task");
    out = describe(plan);
  } else if (call == Call::Goal) {
    const AgentGoal goal = co_await LlmPlanner::extract_goal(c, "the task");
    out = describe(goal);
  } else {
    // The fallback goal is a temporary, which lives until this whole co_await expression ends and
    // so stays valid while the call is suspended.
    const AchievementResponse verdict =
        co_await LlmPlanner::check_achievement(c, LlmPlanner::fallback_goal("the task"), "halfway");
    out = describe(verdict);
  }
  co_return out;
}

std::string blocking(llm::LlmClient& c, Call call) {
  switch (call) {
    case Call::Plan: return describe(platform::block_on(LlmPlanner::create_plan(c, "the task")));
    case Call::Goal: return describe(platform::block_on(LlmPlanner::extract_goal(c, "the task")));
    case Call::Achievement: return describe(platform::block_on(LlmPlanner::check_achievement(c, LlmPlanner::fallback_goal("the task"), "halfway")));
  }
  // Not reached for the three enumerators; it gives the function a return value on the path after
  // the switch.
  return "";
}

TEST(PlannerAwaitedCalls, EndAsTheBlockingCallsWithTheSameRequests) {
  struct Case {
    const char* name;
    Call call;
    std::string answer;
    int status;
    std::string expected;  // what both forms end with (its start)
  };
  // The plan answer has prose before its JSON and omits required_tools, yet still parses. The
  // verdict's progress of 1.5 is cut to 1. The last two cases fail at different points: an answer
  // without JSON fails in parsing, status 400 fails the model call itself.
  const Case cases[] = {
      {"plan", Call::Plan,
       R"(Plan: {"goal":"g","complexity":"Complex","steps":[{"id":"s1","description":"look"},)"
       R"({"id":"s2","description":"write","dependencies":["s1"]}]})",
       200, "plan g 2 [s1:look;s2:write<-s1;]"},
      {"goal", Call::Goal, R"({"description":"D","success_criteria":["one","two"]})", 200, "goal D [one; two]"},
      {"verdict", Call::Achievement, R"({"achieved":false,"progress":1.5,"remaining_criteria":["tests"]})", 200,
       "verdict false 1 [tests]"},
      {"unreadable plan", Call::Plan, "no plan today", 200, "error: Failed to parse plan JSON from LLM response"},
      {"refused goal", Call::Goal, "", 400, "error: LLM call failed during goal extraction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::BothForms got = testing::run_both_forms(
        c.answer, c.status, [&](llm::LlmClient& client) { return blocking(client, c.call); },
        [&](llm::LlmClient& client) { return awaited(client, c.call); });
    // Compares the start alone, since an error's text may go on after its context; the next check
    // then holds the awaited form to the whole text.
    EXPECT_EQ(got.blocking.rfind(c.expected, 0), 0u) << got.blocking;
    EXPECT_EQ(got.awaited, got.blocking);
    // Without this, two empty requests would compare equal below and hide that nothing was sent.
    EXPECT_FALSE(got.blocking_request.empty());
    EXPECT_EQ(got.awaited_request, got.blocking_request);
  }
}

}  // namespace
}  // namespace zuv::planning
