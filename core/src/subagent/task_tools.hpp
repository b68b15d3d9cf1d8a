#pragma once
// The tools through which a session's model delegates work: "task" (one
// sub-agent, in the foreground or the background) and "parallel_task"
// (several at once), both over the session's one TaskExecutor.
#include <memory>
#include <string>

#include "subagent/internal/task_executor.hpp"
#include "tools/tools.hpp"

namespace zuv::tools {
class ToolRegistry;
}

namespace zuv::subagent {

// The argument schemas, built anew on each call.
Value task_params_schema();
Value parallel_task_params_schema();

class TaskTool final : public tools::Tool {
 public:
  explicit TaskTool(std::shared_ptr<const TaskExecutor> executor) : executor_(std::move(executor)) {}
  std::string name() const override { return "task"; }
  std::string description() const override;
  Value parameters() const override { return task_params_schema(); }
  // Throws zuv::Error "Invalid task parameters" (cause: the reader's error)
  // and "Unknown agent type: '{}'"; a failed child run is a failed output.
  platform::Async<tools::ToolOutput> execute(const Value& arguments, const tools::ToolContext& context) const override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

class ParallelTaskTool final : public tools::Tool {
 public:
  explicit ParallelTaskTool(std::shared_ptr<const TaskExecutor> executor) : executor_(std::move(executor)) {}
  std::string name() const override { return "parallel_task"; }
  std::string description() const override;
  Value parameters() const override { return parallel_task_params_schema(); }
  // Throws zuv::Error "Invalid parallel task parameters" (cause: the reader's
  // error); otherwise a report of every task, successful as a whole.
  platform::Async<tools::ToolOutput> execute(const Value& arguments, const tools::ToolContext& context) const override;

 private:
  std::shared_ptr<const TaskExecutor> executor_;
};

// Makes one TaskExecutor from the arguments and registers "task",
// "parallel_task" and "run_team" in `registry`, all sharing it. The children
// get the search settings the registry's context holds now.
void register_task_with_mcp(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                            std::shared_ptr<AgentRegistry> agents, std::string workspace,
                            std::shared_ptr<mcp::McpManager> mcp_manager,
                            std::shared_ptr<const permissions::PermissionChecker> parent_guard);

}  // namespace zuv::subagent
