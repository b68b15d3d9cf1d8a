#pragma once
// Runs sub-agents for a session's model. Each task gets a child agent loop of
// its own (not a session: no history, hooks, memory or store) with a fresh
// tool executor holding the built-in tools and the session's cached MCP
// tools, never the task tools, so a child cannot delegate further. While a
// child runs, subagent_start, every event of the child and subagent_end are
// published on the sender the caller passes. Touches the workspace only
// through the child's tools.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/json/fwd.hpp"
#include "subagent/subagent.hpp"
#include "tools/tools.hpp"

namespace zuv::llm {
class LlmClient;
}
namespace zuv::mcp {
class McpManager;
}
namespace zuv::permissions {
class PermissionChecker;
}
namespace zuv::subagent {

// One delegated task, as the model asks for it.
struct TaskParams {
  std::string agent;        // agent type name
  std::string description;  // short label, shown only in subagent_start
  std::string prompt;       // the child's only prompt
  bool background = false;
  std::optional<std::size_t> max_steps;
  bool permissive = false;  // the child's calls run without confirmation
};
// Object or array form; "missing field `{}`", "invalid length {}, expected
// struct TaskParams with 6 elements", "invalid type: ..., expected struct TaskParams".
const json::Schema<TaskParams>& json_schema(const TaskParams*);

struct TaskResult {
  std::string output;      // the child's answer, or "Task failed: {}"
  std::string session_id;  // "subagent-{task_id}"; empty for a task that never ran
  std::string agent;
  std::string task_id;     // "task-{uuid}"
  bool success = false;
};

class TaskExecutor {
 public:
  // `parent_guard`: the session's permission checker; its deny rules hold in
  // every child, permissive or not. `search_config`: the session's search
  // settings, which every child's web_search uses as well.
  TaskExecutor(std::shared_ptr<AgentRegistry> registry, std::shared_ptr<llm::LlmClient> llm_client,
               std::string workspace, std::shared_ptr<mcp::McpManager> mcp_manager,
               std::shared_ptr<const permissions::PermissionChecker> parent_guard = nullptr,
               std::shared_ptr<const config::SearchConfig> search_config = nullptr);

  // Runs one child to its end. Throws zuv::Error "Unknown agent type: '{}'"
  // before anything is published; every failure of the child run itself is a
  // result with success false. Cancelling `cancel` cancels the child run.
  // subagent_end follows every relayed event of the child. On a worker it
  // holds no thread while the child waits on its model. The executor must
  // outlive the await.
  platform::Async<TaskResult> execute(TaskParams params, std::optional<tools::AgentEventSender> events,
                                      std::optional<platform::CancellationToken> cancel = std::nullopt) const;
  // Checks the agent type at once (throwing as execute does), then runs the
  // task detached and returns its id, the one its events carry.
  static std::string execute_background(std::shared_ptr<const TaskExecutor> self, const TaskParams& params,
                                        std::optional<tools::AgentEventSender> events);
  // Runs every task at once and awaits all; one result per task in input
  // order (an unknown agent type is a failed result in its place), results of
  // runs that died of something else last.
  static platform::Async<std::vector<TaskResult>> execute_parallel(
      std::shared_ptr<const TaskExecutor> self, std::vector<TaskParams> tasks,
      std::optional<tools::AgentEventSender> events, std::optional<platform::CancellationToken> cancel = std::nullopt);

 private:
  // One child run of a known agent type.
  platform::Async<TaskResult> run(TaskParams params, AgentDefinition definition, std::string task_id,
                                  std::optional<tools::AgentEventSender> events,
                                  std::optional<platform::CancellationToken> cancel) const;
  // The child's loop: its own tools, guard, prompt and step limit.
  agent::AgentLoop child_loop(const TaskParams& params, const AgentDefinition& definition,
                              const std::string& child_session) const;
  // Throws zuv::Error "Unknown agent type: '{}'".
  AgentDefinition lookup(const std::string& agent) const;

  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::string workspace_;
  std::shared_ptr<mcp::McpManager> mcp_manager_;
  std::shared_ptr<const permissions::PermissionChecker> parent_guard_;
  std::shared_ptr<const config::SearchConfig> search_config_;
};

// "task-" and a fresh version-4 UUID.
std::string new_task_id();

}  // namespace zuv::subagent
