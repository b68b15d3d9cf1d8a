#pragma once
// The planned run: whether a prompt is planned first, the planner calls with
// their fallbacks, and (in AgentLoop::execute_plan, planned_run.cpp) the
// execution of a plan's steps in dependency order, steps ready together side
// by side in child loops. It asks the model through the loop's client and
// reports through the run's events; it touches no state outside the run.
#include <string>

#include "agent/agent.hpp"

namespace zuv::agent {

// Whether the run plans first: planning_mode, then keyword style detection
// and, for prompts no keyword classifies, one intent classifier call, which
// `cancel` ends. Never throws for a failed classifier call, only for one that
// ran out of time.
platform::Async<bool> decide_planning(const AgentConfig& config, llm::LlmClient& client, std::string prompt,
                                      const platform::CancellationToken* cancel = nullptr);

// The planner calls, awaited; a failing call (a cancelled one too) or an
// unreadable answer gives the fallback with a warning. None throws, but for
// a call that ran out of time.
platform::Async<planning::AgentGoal> extract_goal(llm::LlmClient& client, std::string prompt,
                                                  const platform::CancellationToken* cancel = nullptr);
platform::Async<planning::ExecutionPlan> make_plan(llm::LlmClient& client, std::string prompt,
                                                   const platform::CancellationToken* cancel = nullptr);
platform::Async<bool> check_goal_achievement(llm::LlmClient& client, planning::AgentGoal goal, std::string state,
                                             const platform::CancellationToken* cancel = nullptr);

}  // namespace zuv::agent
