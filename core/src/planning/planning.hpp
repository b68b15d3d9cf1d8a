#pragma once
// Plan and goal records: a plan of steps, the step status and priority, a
// complexity grade and a goal with success criteria.
//
// Module planning: plans, goals and the LLM planner.
// May use: llm, prompts, platform and common.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zuv::planning {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };
enum class TaskPriority { High, Medium, Low };
enum class Complexity { Simple, Medium, Complex, VeryComplex };

struct Task {
  std::string id;
  std::string content;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;

  bool operator==(const Task&) const = default;
};

struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0.0f;
  bool achieved = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> achieved_at;

  // No criteria, progress 0, not achieved, created now.
  static AgentGoal create(std::string description);

  bool operator==(const AgentGoal&) const = default;
};

struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  std::uint64_t estimated_steps = 0;

  // Sets the status of the first step with this id; an unknown id changes nothing.
  void mark_status(std::string_view step_id, TaskStatus status);
  std::size_t pending_count() const;
  // Pending steps whose every dependency names a completed step (the first
  // step of that id), in plan order.
  std::vector<Task*> get_ready_steps();
  std::vector<const Task*> get_ready_steps() const;
  // Work remains (some step pending) but no step is ready.
  bool has_deadlock() const;
  // Appends the name unless an equal one is listed already.
  void add_required_tool(std::string tool_name);
  // Completed steps over all steps; 0 without steps.
  float progress() const;

  bool operator==(const ExecutionPlan&) const = default;
};

// "pending", "in_progress", "completed", "failed", "skipped", "cancelled"
const json::EnumNames<TaskStatus>& json_enum_names(const TaskStatus*);
// "high", "medium", "low"
const json::EnumNames<TaskPriority>& json_enum_names(const TaskPriority*);
// "Simple", "Medium", "Complex", "VeryComplex"
const json::EnumNames<Complexity>& json_enum_names(const Complexity*);

// A step: "tool" and "success_criteria" left out when absent, "dependencies"
// when empty; reading needs "id", "content" (or "description") and "status".
const json::Schema<Task>& json_schema(const Task*);
// All six keys; "achieved_at" null when absent.
const json::Schema<AgentGoal>& json_schema(const AgentGoal*);
// All five keys.
const json::Schema<ExecutionPlan>& json_schema(const ExecutionPlan*);

}  // namespace zuv::planning
