#pragma once
// Scripting sub-agent runs on one shared scripted model: calls are told apart
// by the prompt that opened their conversation, and the loop's intent
// classification side call is answered "Explore" so no run plans.
#include <string>

#include "prompts/prompts.hpp"
#include "support/llm/scripted_llm.hpp"

namespace zuv::subagent::test {

inline bool is_intent_call(const testing::RecordedLlmCall& c) {
  return c.system && *c.system == prompts::INTENT_CLASSIFICATION_PROMPT;
}

// A turn of the run opened by `prompt` (not a side call).
inline bool turn_of(const testing::RecordedLlmCall& c, const std::string& prompt) {
  return !is_intent_call(c) && !c.messages.empty() && c.messages.front().text() == prompt;
}

// Must come before the other rules: the first matching rule answers.
inline void answer_intent_calls(testing::ScriptedLlmClient& llm) {
  llm.when(is_intent_call, testing::ScriptedAnswer::text("Explore"));
}

}  // namespace zuv::subagent::test
