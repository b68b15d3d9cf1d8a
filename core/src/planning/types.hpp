#pragma once
// Plan and goal records as agent events carry them: a plan of steps, the step
// status and priority, a complexity grade and a goal with success criteria.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace zuv::planning {

enum class TaskStatus { Pending, InProgress, Completed, Failed, Skipped, Cancelled };
enum class TaskPriority { High, Medium, Low };
enum class Complexity { Simple, Medium, Complex, VeryComplex };

// "pending", "in_progress", "completed", "failed", "skipped", "cancelled"
const char* task_status_name(TaskStatus s);
// "high", "medium", "low"
const char* task_priority_name(TaskPriority p);
// "Simple", "Medium", "Complex", "VeryComplex"
const char* complexity_name(Complexity c);

struct Task {
  std::string id;
  std::string content;
  TaskStatus status = TaskStatus::Pending;
  TaskPriority priority = TaskPriority::Medium;
  std::optional<std::string> tool;
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;
};

struct AgentGoal {
  std::string description;
  std::vector<std::string> success_criteria;
  float progress = 0.0f;
  bool achieved = false;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> achieved_at;
};

struct ExecutionPlan {
  std::string goal;
  std::vector<Task> steps;
  Complexity complexity = Complexity::Simple;
  std::vector<std::string> required_tools;
  std::uint64_t estimated_steps = 0;
};

// JSON values: "tool", "success_criteria" left out when absent and
// "dependencies" when empty; a goal's "achieved_at" is null when absent; a
// float that is not finite is null.
Value to_value(const Task& t);
Value to_value(const AgentGoal& g);
Value to_value(const ExecutionPlan& p);

}  // namespace zuv::planning
