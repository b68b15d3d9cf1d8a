/*
 * Binds the plan, step and goal records to JSON: the enum tables pair enumerators with their text,
 * and the schemas pair members with keys and with rules for missing or empty values. Each function
 * builds its table on the first call, keeps it in a function-local static and returns a reference,
 * so the result stays valid for later callers. The pointer parameter is never read; its type alone
 * selects the overload, so a null pointer will do.
 */
#include "planning/types.hpp"

#include "platform/json/json.hpp"

namespace zuv::planning {

const json::EnumNames<TaskStatus>& json_enum_names(const TaskStatus*) {
  // These strings are the stored form: changing one changes which input is accepted, and a new
  // enumerator needs its own row.
  static const json::EnumNames<TaskStatus> names{{{TaskStatus::Pending, "pending"},
                                                  {TaskStatus::InProgress, "in_progress"},
                                                  {TaskStatus::Completed, "completed"},
                                                  {TaskStatus::Failed, "failed"},
                                                  {TaskStatus::Skipped, "skipped"},
                                                  {TaskStatus::Cancelled, "cancelled"}}};
  return names;
}

const json::EnumNames<TaskPriority>& json_enum_names(const TaskPriority*) {
  static const json::EnumNames<TaskPriority> names{
      {{TaskPriority::High, "high"}, {TaskPriority::Medium, "medium"}, {TaskPriority::Low, "low"}}};
  return names;
}

const json::EnumNames<Complexity>& json_enum_names(const Complexity*) {
  static const json::EnumNames<Complexity> names{{{Complexity::Simple, "Simple"},
                                                  {Complexity::Medium, "Medium"},
                                                  {Complexity::Complex, "Complex"},
                                                  {Complexity::VeryComplex, "VeryComplex"}}};
  return names;
}

const json::Schema<Task>& json_schema(const Task*) {
  // "priority" has neither a required mark nor a skip rule, so input may omit it while output
  // still carries it.
  static const auto s = json::Record<Task>("Task")
                            .field("id", &Task::id, json::required)
                            .field("content", &Task::content, json::required, json::alias("description"))
                            .field("status", &Task::status, json::required)
                            .field("priority", &Task::priority)
                            .field("tool", &Task::tool, json::skip_if_none)
                            .field("dependencies", &Task::dependencies,
                                   json::skip_if([](const std::vector<std::string>& d) { return d.empty(); }))
                            .field("success_criteria", &Task::success_criteria, json::skip_if_none);
  return s;
}

const json::Schema<AgentGoal>& json_schema(const AgentGoal*) {
  // Unlike a step's optional members, achieved_at has no skip rule, so its key is written even
  // without a value.
  static const auto s = json::Record<AgentGoal>("AgentGoal")
                            .field("description", &AgentGoal::description, json::required)
                            .field("success_criteria", &AgentGoal::success_criteria, json::required)
                            .field("progress", &AgentGoal::progress, json::required)
                            .field("achieved", &AgentGoal::achieved, json::required)
                            .field("created_at", &AgentGoal::created_at, json::required)
                            .field("achieved_at", &AgentGoal::achieved_at, json::seq_required);
  return s;
}

const json::Schema<ExecutionPlan>& json_schema(const ExecutionPlan*) {
  // Task's own rules for left-out keys apply inside each element of "steps". The list itself has
  // no emptiness rule, so a plan without steps still writes the key.
  static const auto s = json::Record<ExecutionPlan>("ExecutionPlan")
                            .field("goal", &ExecutionPlan::goal, json::required)
                            .field("steps", &ExecutionPlan::steps, json::required)
                            .field("complexity", &ExecutionPlan::complexity, json::required)
                            .field("required_tools", &ExecutionPlan::required_tools, json::required)
                            .field("estimated_steps", &ExecutionPlan::estimated_steps, json::required);
  return s;
}

}  // namespace zuv::planning
