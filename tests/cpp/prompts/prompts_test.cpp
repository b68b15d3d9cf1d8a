/*
 * Checks the prompt library from outside: the byte sizes of its built-in texts, how filled slots
 * are worked into a base text, how a message or a model's answer becomes an agent style, and how
 * planning modes and placeholders behave. The slot tests derive their expected strings from the
 * same text constants with the last byte cut off, so they follow edits to the wording, while the
 * size checks catch a changed length. Model classification runs against a scripted client: an
 * answer is queued first, the call takes it, and the recorded call is inspected afterwards. The
 * tests share no mutable state.
 */
#include "platform/runtime.hpp"
#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "support/llm/scripted_llm.hpp"

namespace zuv::prompts {
namespace {

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one byte after a hit, not after the whole match, so overlapping occurrences
  // count too: "aa" is found twice in "aaa".
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Prompts, BuiltInTextsHaveTheirSizes) {
  // Sizes are in bytes and include the final line feed that a built prompt leaves out.
  EXPECT_EQ(GENERAL_PURPOSE_PROMPT.size(), 2712u);
  EXPECT_EQ(PLAN_PROMPT.size(), 533u);
  EXPECT_EQ(VERIFICATION_PROMPT.size(), 4110u);
  EXPECT_EQ(EXPLORE_PROMPT.size(), 552u);
  EXPECT_EQ(CODE_REVIEW_FOCUS.size(), 789u);
  EXPECT_EQ(INTENT_CLASSIFICATION_PROMPT.size(), 1813u);
  EXPECT_EQ(GENERAL_PURPOSE_OPENING.size(), 167u);
  EXPECT_EQ(RESPONSE_FORMAT_SECTION.size(), 415u);
  // The opening must remain an exact prefix of the general text, since a role takes its place
  // there. The 167 repeats the size checked above, so both numbers change together when that
  // sentence is edited.
  EXPECT_EQ(GENERAL_PURPOSE_PROMPT.substr(0, 167), GENERAL_PURPOSE_OPENING);
  // Code review has no base text of its own; its focus text is added under the guidelines heading
  // instead.
  EXPECT_EQ(base_text(AgentStyle::CodeReview), GENERAL_PURPOSE_PROMPT);
  EXPECT_TRUE(CODE_REVIEW_FOCUS.starts_with("## Code Review Focus\n\nWhen reviewing code, pay attention to:"));
  EXPECT_TRUE(CODE_REVIEW_FOCUS.ends_with("A code review that finds nothing is a missed opportunity."));
  EXPECT_TRUE(INTENT_CLASSIFICATION_PROMPT.starts_with(
      "# Intent Classification\n\nYou are an intent classifier for an AI coding assistant."));
  EXPECT_NE(INTENT_CLASSIFICATION_PROMPT.find("## Output Format\n\nRespond with ONLY a single word - the intent "
                                              "category name. Nothing else."),
            std::string_view::npos);
}

TEST(Prompts, EmptySlotsGiveTheBaseTextWithoutItsFinalLineFeed) {
  SystemPromptSlots slots;
  // With the style left at its default, the 2712 bytes of the general text become a prompt of
  // 2711.
  EXPECT_EQ(slots.build(), std::string(GENERAL_PURPOSE_PROMPT.substr(0, GENERAL_PURPOSE_PROMPT.size() - 1)));
  EXPECT_EQ(slots.build_with_style(AgentStyle::Explore),
            std::string(EXPLORE_PROMPT.substr(0, EXPLORE_PROMPT.size() - 1)));
  // build() reads the style from the slots, while build_with_style() goes by its argument.
  slots.style = AgentStyle::Plan;
  EXPECT_EQ(slots.build(), std::string(PLAN_PROMPT.substr(0, PLAN_PROMPT.size() - 1)));
}

// The opening's own line feed goes with it, so one line feed follows the new sentence.
TEST(Prompts, RoleReplacesTheGeneralPurposeOpening) {
  SystemPromptSlots slots;
  slots.role = "You are a senior backend developer.";
  auto p = slots.build();
  // The role's own period is removed and one is put back before the agentic-loop sentence, so the
  // joined text has one period there, not two.
  EXPECT_TRUE(p.starts_with("You are a senior backend developer. You operate in an agentic loop: you\nthink, use "
                            "tools, observe results, and keep working until the task is fully complete.\n## Core "
                            "Behaviour"))
      << p.substr(0, 200);
  EXPECT_EQ(p.find("ZUV Code"), std::string::npos);

  // All three trailing periods go and a single one returns: "Agent..." becomes "Agent", then
  // "Agent.".
  slots.role = "Agent...";
  EXPECT_TRUE(slots.build().starts_with("Agent. You operate in an agentic loop"));

  // A period followed by a blank is kept: only trailing periods go.
  slots.role = "Agent. ";
  EXPECT_TRUE(slots.build().starts_with("Agent. . You operate"));
}

TEST(Prompts, RoleWithOtherStylesComesBeforeTheBaseText) {
  SystemPromptSlots slots;
  slots.role = "You are a senior backend developer.";
  EXPECT_EQ(slots.build_with_style(AgentStyle::Plan),
            "You are a senior backend developer.\n\n" + std::string(PLAN_PROMPT.substr(0, PLAN_PROMPT.size() - 1)));
  auto review = slots.build_with_style(AgentStyle::CodeReview);
  // Code review shares the general text but keeps its opening sentence: the role replaces that
  // sentence only in the general-purpose style and is put in front, after a blank line, here.
  EXPECT_TRUE(review.starts_with("You are a senior backend developer.\n\nYou are ZUV Code"));
}

TEST(Prompts, ResponseStyleReplacesTheResponseFormatSection) {
  SystemPromptSlots slots;
  slots.response_style = "Answer in haiku.";
  auto p = slots.build();
  // A count of one shows that the built-in section was removed rather than a second one added
  // after it.
  EXPECT_EQ(count(p, "## Response Format"), 1u);
  EXPECT_TRUE(p.ends_with("\n\n## Response Format\n\nAnswer in haiku.")) << p.substr(p.size() - 200);
  EXPECT_EQ(p.find("Before every tool call"), std::string::npos);
  // Texts without the section keep everything and gain the new one.
  auto plan = slots.build_with_style(AgentStyle::Plan);
  EXPECT_TRUE(plan.starts_with(std::string(PLAN_PROMPT.substr(0, PLAN_PROMPT.size() - 1)) +
                               "\n\n## Response Format\n\nAnswer in haiku."));
}

TEST(Prompts, GuidelinesCodeReviewFocusAndExtraTakeTheirPlaces) {
  const std::string gp(GENERAL_PURPOSE_PROMPT.substr(0, GENERAL_PURPOSE_PROMPT.size() - 1));
  const std::string plan(PLAN_PROMPT.substr(0, PLAN_PROMPT.size() - 1));
  SystemPromptSlots slots;
  // The focus text brings the guidelines heading with it even when no guidelines are set.
  EXPECT_EQ(slots.build_with_style(AgentStyle::CodeReview),
            gp + "\n\n## Guidelines\n\n" + std::string(CODE_REVIEW_FOCUS));
  slots.guidelines = "Use tabs.";
  // The caller's guidelines come after the focus text, under the same heading and not a second
  // one.
  EXPECT_EQ(slots.build_with_style(AgentStyle::CodeReview),
            gp + "\n\n## Guidelines\n\n" + std::string(CODE_REVIEW_FOCUS) + "\n\nUse tabs.");
  slots.extra = "Be brief.";
  // The extra text goes last and gets no heading of its own.
  EXPECT_EQ(slots.build_with_style(AgentStyle::Plan), plan + "\n\n## Guidelines\n\nUse tabs.\n\nBe brief.");
  // An empty text counts as given.
  SystemPromptSlots empty;
  empty.guidelines = "";
  EXPECT_EQ(empty.build(), gp + "\n\n## Guidelines\n\n");
}

TEST(Prompts, KeywordDetection) {
  struct Case {
    const char* message;
    AgentStyle style;
    DetectionConfidence confidence;
  };
  // Keywords match inside words: "latest" contains "test", which makes that message a Verification
  // one. The migration message also asks to find files, yet Plan comes first in precedence.
  // Without a match, as with the empty message, the result is GeneralPurpose at Low confidence.
  const Case cases[] = {
      {"Please review my login code", AgentStyle::CodeReview, DetectionConfidence::Medium},
      {"Can you test the parser", AgentStyle::Verification, DetectionConfidence::Medium},
      {"find all files named config", AgentStyle::Explore, DetectionConfidence::High},
      {"Refactor this module", AgentStyle::GeneralPurpose, DetectionConfidence::Low},
      {"Where's the config loader", AgentStyle::Explore, DetectionConfidence::Medium},
      {"WHERE IS main", AgentStyle::Explore, DetectionConfidence::Medium},
      {"use the latest API", AgentStyle::Verification, DetectionConfidence::Medium},
      {"Please try to break the login", AgentStyle::Verification, DetectionConfidence::High},
      {"Help me plan a migration and find the files", AgentStyle::Plan, DetectionConfidence::High},
      {"What architecture fits", AgentStyle::Plan, DetectionConfidence::Medium},
      {"", AgentStyle::GeneralPurpose, DetectionConfidence::Low},
  };
  for (const auto& c : cases) {
    auto d = detect_with_confidence(c.message);
    EXPECT_EQ(d.style, c.style) << c.message;
    EXPECT_EQ(d.confidence, c.confidence) << c.message;
  }
}

// Every pair of keywords, each at the start, in the middle or at the end, in
// either case and run together or apart: the style is that of the first group
// in precedence with a keyword anywhere in the message, as a search of the
// lower-cased message for each keyword in turn finds it.
TEST(Prompts, KeywordDetectionFollowsPrecedenceAnywhere) {
  const auto& groups = keyword_groups();
  auto expected = [&](const std::string& message) -> StyleDetection {
    std::string lower = message;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The table's order is the precedence: the first group with a hit returns, wherever in the
    // message a later group's keyword stands.
    for (const auto& g : groups)
      for (const auto& k : g.keywords)
        if (lower.find(k) != std::string::npos) return {g.style, g.confidence};
    return {AgentStyle::GeneralPurpose, DetectionConfidence::Low};
  };
  std::vector<std::string> words;
  for (const auto& g : groups)
    for (const auto k : g.keywords) {
      words.emplace_back(k);
      words.emplace_back(k.substr(0, k.size() - 1));  // one byte short: no keyword of its own
    }
  std::size_t checked = 0;
  // In the run-together messages a cut word can still form a keyword with the letters that follow
  // it, so the expected style is searched for in each message, not assumed from the words.
  for (const auto& a : words)
    for (const auto& b : words)
      for (const std::string& message : {a + b, "so " + a + " then " + b + ".", b + " x " + a}) {
        std::string upper = message;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& m : {message, upper}) {
          const StyleDetection want = expected(m), got = detect_with_confidence(m);
          // A fatal assertion stops at the first mismatch instead of printing thousands.
          ASSERT_EQ(got.style, want.style) << m;
          ASSERT_EQ(got.confidence, want.confidence) << m;
          ++checked;
        }
      }
  // Keeps a shrunken table from passing with little tested. Each ordered pair gives three messages
  // in two cases, so 58 words, from 29 keywords, make 58 * 58 * 6 = 20184 checks, just over the
  // floor.
  EXPECT_GT(checked, 20000u);
}

TEST(Prompts, ClassifierAnswers) {
  // Surrounding blanks and letter case are forgiven, punctuation is not: "Plan." matches no style
  // name and falls back to GeneralPurpose.
  EXPECT_EQ(style_from_classifier_answer("Plan."), AgentStyle::GeneralPurpose);
  EXPECT_EQ(style_from_classifier_answer("  Explore \n"), AgentStyle::Explore);
  EXPECT_EQ(style_from_classifier_answer("Code Review"), AgentStyle::CodeReview);
  EXPECT_EQ(style_from_classifier_answer("CODEREVIEW"), AgentStyle::CodeReview);
  EXPECT_EQ(style_from_classifier_answer("verification"), AgentStyle::Verification);
  EXPECT_EQ(style_from_classifier_answer("plan"), AgentStyle::Plan);
  EXPECT_EQ(style_from_classifier_answer("generalpurpose"), AgentStyle::GeneralPurpose);
}

TEST(Prompts, ShouldPlan) {
  EXPECT_FALSE(should_plan(PlanningMode::Disabled, "help me plan"));
  EXPECT_TRUE(should_plan(PlanningMode::Enabled, "find all files"));
  // Auto lets the message decide. This one has no keyword and counts as GeneralPurpose, which is
  // planned; the review and exploring messages below are not.
  EXPECT_TRUE(should_plan(PlanningMode::Auto, "Refactor this module"));
  EXPECT_TRUE(should_plan(PlanningMode::Auto, "design the cache"));
  EXPECT_FALSE(should_plan(PlanningMode::Auto, "review this"));
  EXPECT_FALSE(should_plan(PlanningMode::Auto, "where is main"));
}

TEST(Prompts, PlanningModeNames) {
  for (auto m : {PlanningMode::Auto, PlanningMode::Disabled, PlanningMode::Enabled})
    EXPECT_EQ(parse_planning_mode(planning_mode_name(m)), m);
  try {
    parse_planning_mode("auto");
    // Without this, a parser that accepted the lower-case name would pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown variant `auto`, expected one of `Auto`, `Disabled`, `Enabled`");
  }
}

TEST(Prompts, Render) {
  EXPECT_EQ(render("Execute step {step_num} of the plan\n", {{"step_num", "3"}}), "Execute step 3 of the plan\n");
  EXPECT_EQ(render("{a} and {missing}", {{"a", "x"}}), "x and {missing}");
  EXPECT_EQ(render("{a}{a}", {{"a", "1"}}), "11");
  // A value holding a later pair's placeholder is filled too.
  EXPECT_EQ(render("{a}", {{"a", "{b}"}, {"b", "2"}}), "2");
  // Pairs are applied once each, in order. The first finds no {a} to fill, the second turns {b}
  // into {a}, and the first is not tried again, so {a} stays.
  EXPECT_EQ(render("{b}", {{"a", "{b}"}, {"b", "{a}"}}), "{a}");
}

}  // namespace
}  // namespace zuv::prompts

namespace zuv::prompts {
namespace {

TEST(Prompts, ModelClassificationSendsOneUserMessageAndTheClassifierPrompt) {
  testing::ScriptedLlmClient llm;
  llm.push(testing::ScriptedAnswer::text(" Explore \n"));
  EXPECT_EQ(platform::block_on(detect_with_llm(llm, "where do we parse flags")), AgentStyle::Explore);
  auto calls = llm.calls();
  // Must be fatal, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, testing::LlmCallKind::Complete);
  EXPECT_EQ(calls[0].system, std::string(INTENT_CLASSIFICATION_PROMPT));
  EXPECT_TRUE(calls[0].tools.empty());
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0], llm::Message::user("where do we parse flags"));

  // A failed call reaches the caller as an error; only an unrecognised answer falls back to
  // GeneralPurpose.
  llm.push(testing::ScriptedAnswer::failure("offline"));
  EXPECT_THROW(platform::block_on(detect_with_llm(llm, "x")), Error);
}

}  // namespace
}  // namespace zuv::prompts
