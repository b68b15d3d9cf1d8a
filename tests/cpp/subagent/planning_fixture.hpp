/*
 * Answers are scripted before the run by predicates over each recorded call: an exact match on its
 * system text, or a prefix match on its last user message. The workspace, client, executor and
 * config are shared fixture members, so a test adjusts them first and then calls make_loop, which
 * builds a new loop from their current values. After the run, the system-text match also picks the
 * recorded calls back out.
 */
#pragma once
// Shared set-up of the planning and run-context tests: a scripted model whose
// planner, classifier and step calls are told apart by their texts, a loop
// on a temporary workspace, and an event log that drains the run's channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "planning/llm_planner.hpp"
#include "platform/channel.hpp"
#include "prompts/prompts.hpp"
#include "platform/error.hpp"
#include "support/agent/event_log.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"

namespace zuv::planning::test {

using testing::RecordedLlmCall;
using testing::ScriptedAnswer;

using testing::EventLog;
using testing::all_of;
using testing::types_of;

// The text of the last user message of a call.
inline std::string last_user_text(const RecordedLlmCall& c) {
  // Searches from the end, because assistant or tool messages may follow the user's. Without a
  // user message the result is empty, which matches only an empty step prefix.
  for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
    if (it->role == "user") return it->text();
  return {};
}

// A call with no system text never matches, not even when `system` is empty.
inline bool has_system(const RecordedLlmCall& c, std::string_view system) { return c.system && *c.system == system; }

inline bool is_step_call(const RecordedLlmCall& c, std::string_view step_prefix) {
  // Searching backwards from position 0 can match only at index 0, so this is a plain prefix test.
  return last_user_text(c).rfind(step_prefix, 0) == 0;
}

inline std::string plan_json(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& steps,
                             std::string goal = "ship it") {
  Value arr = Value::array();
  for (const auto& [id, description, deps] : steps) arr.push_back(Value{{"id", id}, {"description", description}, {"dependencies", deps}});
  return Value{{"goal", goal}, {"complexity", "Medium"}, {"steps", arr}, {"required_tools", Value::array()}}.dump();
}

class PlanningTest : public ::testing::Test {
 protected:
  testing::TempWorkspace ws;
  std::shared_ptr<testing::ScriptedLlmClient> llm = std::make_shared<testing::ScriptedLlmClient>();
  // Built from the workspace path, so it has to stay declared after `ws`.
  std::shared_ptr<tools::ToolExecutor> exec = tools::new_with_command_env_opt(ws.str(), nullptr);
  agent::AgentConfig config;

  agent::AgentLoop make_loop() { return agent::AgentLoop(llm, exec, tools::ToolContext(ws.path()), config); }

  void answer_system(std::string_view system, ScriptedAnswer a) {
    // The predicate runs later, during the run, so it owns a copy instead of a view whose buffer
    // may be gone.
    std::string s(system);
    llm->when([s](const RecordedLlmCall& c) { return has_system(c, s); }, std::move(a));
  }
  void answer_step(std::string prefix, ScriptedAnswer a) {
    llm->when([prefix](const RecordedLlmCall& c) { return is_step_call(c, prefix); }, std::move(a));
  }
  std::vector<RecordedLlmCall> calls_with_system(std::string_view system) const {
    std::vector<RecordedLlmCall> out;
    for (auto& c : llm->calls())
      if (has_system(c, system)) out.push_back(c);
    return out;
  }
};

}  // namespace zuv::planning::test
