/*
 * Checks the planner at three levels: parsing a model's answer into a plan, goal or verdict,
 * building the same results without a model, and making the calls through a scripted client.
 * Parsing first cuts the JSON out of the surrounding text, then fails on missing required fields
 * but tolerates unknown complexity names and out-of-range progress. The fallbacks work from the
 * text alone, by its length or its wording. In the call tests the scripted answers are used up in
 * order, so the calls must follow the order in which the answers were pushed.
 */
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "planning/llm_planner.hpp"
#include "platform/error.hpp"
#include "support/llm/scripted_llm.hpp"

namespace zuv::planning {
namespace {

using testing::ScriptedAnswer;

// Returns the exception's text, or "no error" if the function ends normally, so an unexpected
// success shows up as a plain string mismatch.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// The cut runs from the first opening brace to the last closing one, which keeps nested objects
// whole and drops code fences. With no braces, or with the closing one first, the trimmed text
// comes back and is left for the JSON parser to refuse.
TEST(LlmPlannerParse, ExtractJsonTakesTheOuterBraces) {
  EXPECT_EQ(LlmPlanner::extract_json("Here you go:\n```json\n{\"a\": {\"b\": 1}}\n```\n"), "{\"a\": {\"b\": 1}}");
  EXPECT_EQ(LlmPlanner::extract_json("  no json here \n"), "no json here");
  EXPECT_EQ(LlmPlanner::extract_json("} backwards {"), "} backwards {");
}

// Covers the loose parts of an answer: a null tool counts as none, the unknown key "note" is
// ignored, and the repeated "bash" is dropped from the required tools. The estimate of 2 comes
// from the number of steps, and each step starts as Pending.
TEST(LlmPlannerParse, PlanAnswer) {
  const std::string answer =
      "Sure, the plan:\n```json\n{\"goal\": \"G\", \"complexity\": \"Complex\", \"steps\": ["
      "{\"id\": \"step-1\", \"description\": \"look\", \"tool\": null},"
      "{\"id\": \"step-2\", \"description\": \"write\", \"tool\": \"write\", \"dependencies\": [\"step-1\"],"
      " \"success_criteria\": \"file exists\", \"note\": 1}],"
      " \"required_tools\": [\"bash\", \"read\", \"bash\"]}\n```";
  ExecutionPlan p = LlmPlanner::parse_plan_response(answer);
  EXPECT_EQ(p.goal, "G");
  EXPECT_EQ(p.complexity, Complexity::Complex);
  ASSERT_EQ(p.steps.size(), 2u);
  EXPECT_EQ(p.steps[0].content, "look");
  EXPECT_FALSE(p.steps[0].tool);
  EXPECT_EQ(p.steps[1].tool, "write");
  EXPECT_EQ(p.steps[1].dependencies, (std::vector<std::string>{"step-1"}));
  EXPECT_EQ(p.steps[1].success_criteria, "file exists");
  EXPECT_EQ(p.steps[1].status, TaskStatus::Pending);
  EXPECT_EQ(p.required_tools, (std::vector<std::string>{"bash", "read"}));
  EXPECT_EQ(p.estimated_steps, 2u);

  // Names are matched with exact case, so "simple" is not Simple. An unknown name gives Medium
  // instead of failing the whole plan.
  for (const auto& [text, want] : std::vector<std::pair<std::string, Complexity>>{
           {"Simple", Complexity::Simple},
           {"VeryComplex", Complexity::VeryComplex},
           {"simple", Complexity::Medium},
           {"complex", Complexity::Medium},
           {"huge", Complexity::Medium}}) {
    EXPECT_EQ(LlmPlanner::parse_plan_response(R"({"goal":"g","complexity":")" + text + R"(","steps":[]})").complexity,
              want)
        << text;
  }
}

// In order, the plan answers have no JSON, no goal, a step without a description, and the key
// "goal" twice. The complexity "x" is not what fails them, since unknown names are read as Medium.
// The goal then lacks its success criteria and the verdict lacks "achieved".
TEST(LlmPlannerParse, UnreadableAnswersFailWithTheirContext) {
  const std::string plan_err = "Failed to parse plan JSON from LLM response";
  EXPECT_EQ(error_of([] { LlmPlanner::parse_plan_response("I would rather not."); }), plan_err);
  EXPECT_EQ(error_of([] { LlmPlanner::parse_plan_response(R"({"complexity":"Simple","steps":[]})"); }), plan_err);
  EXPECT_EQ(error_of([] { LlmPlanner::parse_plan_response(R"({"goal":"g","complexity":"x","steps":[{"id":"1"}]})"); }),
            plan_err);
  EXPECT_EQ(error_of([] { LlmPlanner::parse_plan_response(R"({"goal":"g","goal":"h","complexity":"x","steps":[]})"); }),
            plan_err);
  EXPECT_EQ(error_of([] { LlmPlanner::parse_goal_response(R"({"description":"d"})"); }),
            "Failed to parse goal JSON from LLM response");
  EXPECT_EQ(error_of([] { LlmPlanner::parse_achievement_response(R"({"progress":0.5})"); }),
            "Failed to parse achievement JSON from LLM response");
}

TEST(LlmPlannerParse, GoalAndVerdict) {
  AgentGoal g = LlmPlanner::parse_goal_response(R"(ok {"description":"D","success_criteria":["a","b"]})");
  EXPECT_EQ(g.description, "D");
  EXPECT_EQ(g.success_criteria, (std::vector<std::string>{"a", "b"}));
  // The answer carries neither field, so a new goal starts at zero progress and not achieved.
  EXPECT_EQ(g.progress, 0.0f);
  EXPECT_FALSE(g.achieved);

  // Progress is held between 0 and 1: 1.7 becomes 1 and -0.2 becomes 0.
  EXPECT_EQ(LlmPlanner::parse_achievement_response(R"({"achieved":true,"progress":1.7})").progress, 1.0f);
  EXPECT_EQ(LlmPlanner::parse_achievement_response(R"({"achieved":false,"progress":-0.2})").progress, 0.0f);
  AchievementResponse r =
      LlmPlanner::parse_achievement_response(R"({"achieved":false,"progress":0.4,"remaining_criteria":["x"]})");
  EXPECT_FALSE(r.achieved);
  EXPECT_FLOAT_EQ(r.progress, 0.4f);
  EXPECT_EQ(r.remaining_criteria, (std::vector<std::string>{"x"}));
  // remaining_criteria may be left out, and then reads as an empty list.
  EXPECT_TRUE(LlmPlanner::parse_achievement_response(R"({"achieved":true,"progress":1})").remaining_criteria.empty());
}

// The grade changes at 50, 150 and 300 bytes, and each limit is tested from both sides: 149 bytes
// still give 4 steps, 150 give 7. An empty prompt gets the smallest plan.
TEST(LlmPlannerFallback, PlanIsGradedByBytes) {
  for (const auto& [len, steps, cx] : std::vector<std::tuple<std::size_t, std::size_t, Complexity>>{
           {0, 2, Complexity::Simple},
           {49, 2, Complexity::Simple},
           {50, 4, Complexity::Medium},
           {149, 4, Complexity::Medium},
           {150, 7, Complexity::Complex},
           {299, 7, Complexity::Complex},
           {300, 10, Complexity::VeryComplex}}) {
    ExecutionPlan p = LlmPlanner::fallback_plan(std::string(len, 'x'));
    EXPECT_EQ(p.steps.size(), steps) << len;
    EXPECT_EQ(p.estimated_steps, steps) << len;
    EXPECT_EQ(p.complexity, cx) << len;
  }
  // 53 bytes but 49 characters.
  EXPECT_EQ(LlmPlanner::fallback_plan(std::string(17, 'x') + "\xE4\xBD\xA0\xE5\xA5\xBD" + std::string(30, 'y'))
                .steps.size(),
            4u);

  // The longest grade shows the numbering up to two digits. Steps have generic text ending in a
  // newline and do not depend on one another.
  ExecutionPlan p = LlmPlanner::fallback_plan(std::string(300, 'x'));
  EXPECT_EQ(p.goal, std::string(300, 'x'));
  EXPECT_TRUE(p.required_tools.empty());
  EXPECT_EQ(p.steps.front().id, "step-1");
  EXPECT_EQ(p.steps.front().content, "Execute step 1 of the plan\n");
  EXPECT_EQ(p.steps.back().id, "step-10");
  EXPECT_EQ(p.steps.back().content, "Execute step 10 of the plan\n");
  EXPECT_FALSE(p.steps.back().tool);
  EXPECT_TRUE(p.steps.back().dependencies.empty());
}

TEST(LlmPlannerFallback, GoalAndVerdict) {
  AgentGoal g = LlmPlanner::fallback_goal("do the thing");
  EXPECT_EQ(g.description, "do the thing");
  EXPECT_EQ(g.success_criteria,
            (std::vector<std::string>{"Task is completed successfully", "All requirements are met"}));

  // A value other than 0 or 1, so the checks below can tell that a negative verdict keeps the
  // goal's own progress.
  g.progress = 0.25f;
  // The words are matched without regard to case, but as whole words: "incomplete", "unfinished"
  // and "abandoned" contain them and must not count. A negation before the word cancels it, also
  // with "yet" between or with a typographic apostrophe, as in the \xE2\x80\x99 case. One mention
  // that is not negated is enough, which is why "not done yet, but the first part is done" passes.
  for (const auto& [state, achieved] : std::vector<std::pair<std::string, bool>>{
           {"The task is complete.", true},
           {"Done!", true},
           {"All FINISHED, tests pass", true},
           {"not done yet, but the first part is done", true},
           {"The work is incomplete", false},
           {"Not done", false},
           {"unfinished business", false},
           {"It is not finished", false},
           {"isn't complete", false},
           {"It isn\xE2\x80\x99t done", false},
           {"not yet done", false},
           {"abandoned halfway", false},
       }) {
    AchievementResponse r = LlmPlanner::fallback_check_achievement(g, state);
    EXPECT_EQ(r.achieved, achieved) << state;
    if (achieved) {
      EXPECT_EQ(r.progress, 1.0f);
      EXPECT_TRUE(r.remaining_criteria.empty());
    } else {
      EXPECT_EQ(r.progress, 0.25f);
      // Nothing is ticked off singly: a negative verdict returns the goal's whole list of
      // criteria.
      EXPECT_EQ(r.remaining_criteria, g.success_criteria);
    }
  }
}

TEST(LlmPlannerCalls, EachCallIsOneCompletionWithItsPrompt) {
  // These are the exact byte lengths of the prompts, so a change to a prompt's length has to be
  // made here too.
  EXPECT_EQ(LlmPlanner::PLAN_SYSTEM_PROMPT.size(), 385u);
  EXPECT_EQ(LlmPlanner::GOAL_SYSTEM_PROMPT.size(), 257u);
  EXPECT_EQ(LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT.size(), 248u);

  testing::ScriptedLlmClient llm;
  llm.push(ScriptedAnswer::text(R"({"goal":"g","complexity":"Simple","steps":[{"id":"a","description":"A"}]})"));
  llm.push(ScriptedAnswer::text(R"({"description":"D","success_criteria":["one","two"]})"));
  llm.push(ScriptedAnswer::text(R"({"achieved":true,"progress":0.9})"));

  EXPECT_EQ(platform::block_on(LlmPlanner::create_plan(llm, "the task")).steps.size(), 1u);
  // The parsed goal is passed on to the third call, which is where "D" and "one; two" in the last
  // expectation come from.
  AgentGoal goal = platform::block_on(LlmPlanner::extract_goal(llm, "the task"));
  EXPECT_TRUE(platform::block_on(LlmPlanner::check_achievement(llm, goal, "all good")).achieved);

  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Listed in the order of the calls above, since the loop pairs them by index.
  const std::string_view systems[] = {LlmPlanner::PLAN_SYSTEM_PROMPT, LlmPlanner::GOAL_SYSTEM_PROMPT,
                                      LlmPlanner::ACHIEVEMENT_SYSTEM_PROMPT};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].kind, testing::LlmCallKind::Complete);
    EXPECT_EQ(calls[i].system, std::string(systems[i]));
    EXPECT_TRUE(calls[i].tools.empty());
    // Asserted, not just expected, because the next line reads the first message.
    ASSERT_EQ(calls[i].messages.size(), 1u);
    EXPECT_EQ(calls[i].messages[0].role, "user");
  }
  EXPECT_EQ(calls[0].messages[0].text(), "the task");
  EXPECT_EQ(calls[2].messages[0].text(), "Goal: D\nSuccess Criteria: one; two\nCurrent State: all good");
}

TEST(LlmPlannerCalls, ModelFailuresCarryTheirContext) {
  testing::ScriptedLlmClient llm;
  // Every call gets this failure, so no answers need to be queued for the three cases.
  llm.set_default(ScriptedAnswer::failure("boom"));
  AgentGoal goal = LlmPlanner::fallback_goal("x");
  for (const auto& [fn, text] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { platform::block_on(LlmPlanner::create_plan(llm, "x")); }, "LLM call failed during plan creation"},
           {[&] { platform::block_on(LlmPlanner::extract_goal(llm, "x")); }, "LLM call failed during goal extraction"},
           {[&] { platform::block_on(LlmPlanner::check_achievement(llm, goal, "s")); }, "LLM call failed during achievement check"}}) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << text;
    } catch (const Error& e) {
      // The message is the planner's context alone; the model's own error is kept as the cause and
      // appears in the long form.
      EXPECT_EQ(e.message(), text);
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_NE(e.long_form().find("boom"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zuv::planning
