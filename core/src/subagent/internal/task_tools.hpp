#pragma once
// The tools through which a session's model delegates work: "task" (one
// sub-agent, in the foreground or the background) and "parallel_task"
// (several at once), both over the session's one TaskExecutor. The session
// gets them through register_task_with_mcp (subagent/subagent.hpp).
#include <memory>
#include <string>

#include "tools/tools.hpp"

namespace zuv::subagent {

class TaskExecutor;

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

}  // namespace zuv::subagent
