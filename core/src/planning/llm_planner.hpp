#pragma once
// Plans, goals and achievement verdicts asked of the model, with deterministic
// fallbacks for when the model cannot be reached or answers nonsense.
#include <string>
#include <string_view>
#include <vector>

#include "planning/planning.hpp"
#include "platform/async.hpp"

namespace zuv::llm {
class LlmClient;
}
namespace zuv::platform {
class CancellationToken;
}

namespace zuv::planning {

// A verdict on a goal; also the model's JSON answer {achieved, progress,
// remaining_criteria}.
struct AchievementResponse {
  bool achieved = false;
  float progress = 0.0f;
  std::vector<std::string> remaining_criteria;

  bool operator==(const AchievementResponse&) const = default;
};

// Stateless: every operation is static; those that call the model take the
// client as an argument and make exactly one non-streamed call.
class LlmPlanner {
 public:
  static const std::string_view PLAN_SYSTEM_PROMPT;
  static const std::string_view GOAL_SYSTEM_PROMPT;
  static const std::string_view ACHIEVEMENT_SYSTEM_PROMPT;

  // Throw zuv::Error: "LLM call failed during plan creation" (goal
  // extraction, achievement check) around the client's error, or the parse
  // error below. A cancelled token ends a pending call. Awaited: the client
  // and the token must outlive the await.
  static platform::Async<ExecutionPlan> create_plan(llm::LlmClient& client, std::string task,
                                                    const platform::CancellationToken* cancel = nullptr);
  static platform::Async<AgentGoal> extract_goal(llm::LlmClient& client, std::string task,
                                                 const platform::CancellationToken* cancel = nullptr);
  static platform::Async<AchievementResponse> check_achievement(
      llm::LlmClient& client, AgentGoal goal, std::string current_state,
      const platform::CancellationToken* cancel = nullptr);

  // The text from the first "{" to the last "}" of the trimmed answer, or the
  // whole trimmed answer when there is no such span.
  static std::string extract_json(std::string_view text);
  // Throw zuv::Error "Failed to parse plan JSON from LLM response" (goal,
  // achievement) with the JSON reader's error as cause.
  static ExecutionPlan parse_plan_response(std::string_view text);
  static AgentGoal parse_goal_response(std::string_view text);
  static AchievementResponse parse_achievement_response(std::string_view text);

  // Never fail.
  static ExecutionPlan fallback_plan(const std::string& task);
  static AgentGoal fallback_goal(const std::string& task);
  // Achieved when the state says "complete", "done" or "finished" as a whole
  // word that is not negated ("not done", "isn't finished").
  static AchievementResponse fallback_check_achievement(const AgentGoal& goal, std::string_view current_state);
};

}  // namespace zuv::planning
