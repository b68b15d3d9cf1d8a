/*
 * Tracks the steps of a plan and works out which of them can start. Readiness is not stored: it is
 * computed from the steps' statuses on each query, so a change made through mark_status shows in
 * the next call. The rest defines how plans, tasks and goals look in JSON.
 */
#include "planning/planning.hpp"

#include <algorithm>
#include <chrono>

#include "platform/json/json.hpp"

namespace zuv::planning {

AgentGoal AgentGoal::create(std::string description) {
  AgentGoal g;
  g.description = std::move(description);
  // Whole seconds since the Unix epoch, not milliseconds.
  g.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return g;
}

// Changes the first step with this id and ignores an unknown id silently. Transitions are not
// checked, so any status can replace any other.
void ExecutionPlan::mark_status(std::string_view step_id, TaskStatus status) {
  for (auto& s : steps)
    if (s.id == step_id) {
      s.status = status;
      return;
    }
}

std::size_t ExecutionPlan::pending_count() const {
  return static_cast<std::size_t>(
      std::count_if(steps.begin(), steps.end(), [](const Task& t) { return t.status == TaskStatus::Pending; }));
}

namespace {

// The first step of that id decides, also when ids repeat.
bool dependency_completed(const std::vector<Task>& steps, const std::string& id) {
  for (const auto& s : steps)
    if (s.id == id) return s.status == TaskStatus::Completed;
  // An id that no step carries counts as not completed, so a step depending on it stays blocked.
  return false;
}

// Just Completed satisfies a dependency; a failed, skipped or cancelled one keeps the step
// waiting. A pending step without dependencies is ready at once.
bool is_ready(const std::vector<Task>& steps, const Task& t) {
  if (t.status != TaskStatus::Pending) return false;
  for (const auto& d : t.dependencies)
    if (!dependency_completed(steps, d)) return false;
  return true;
}

}  // namespace

// The pointers refer to elements of steps and come in plan order. Adding or removing steps can
// leave them dangling, so fetch them again after such a change.
std::vector<Task*> ExecutionPlan::get_ready_steps() {
  std::vector<Task*> out;
  for (auto& s : steps)
    if (is_ready(steps, s)) out.push_back(&s);
  return out;
}

std::vector<const Task*> ExecutionPlan::get_ready_steps() const {
  std::vector<const Task*> out;
  for (const auto& s : steps)
    if (is_ready(steps, s)) out.push_back(&s);
  return out;
}

// True when steps are pending but none is ready. If a waits for b and b waits for a, two are
// pending and none is ready, so the result is true. An empty plan, or one with nothing pending,
// gives false.
bool ExecutionPlan::has_deadlock() const {
  if (steps.empty() || pending_count() == 0) return false;
  return get_ready_steps().empty();
}

void ExecutionPlan::add_required_tool(std::string tool_name) {
  // The search keeps the list free of repeats and in order of first mention.
  if (std::find(required_tools.begin(), required_tools.end(), tool_name) == required_tools.end())
    required_tools.push_back(std::move(tool_name));
}

float ExecutionPlan::progress() const {
  // Avoids dividing by zero for an empty plan.
  if (steps.empty()) return 0.0f;
  // Other final statuses do not count as done: with four steps, one completed and one failed,
  // progress is 0.25.
  const auto done =
      std::count_if(steps.begin(), steps.end(), [](const Task& t) { return t.status == TaskStatus::Completed; });
  return static_cast<float>(done) / static_cast<float>(steps.size());
}

// The pointer parameter only selects the overload and is never read. These names are the JSON
// format itself, so changing one breaks the reading of plans already written.
const json::EnumNames<TaskStatus>& json_enum_names(const TaskStatus*) {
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

// Capitalised, unlike the other two enums, and spelled as in the planner's prompt and
// complexity_from.
const json::EnumNames<Complexity>& json_enum_names(const Complexity*) {
  static const json::EnumNames<Complexity> names{{{Complexity::Simple, "Simple"},
                                                  {Complexity::Medium, "Medium"},
                                                  {Complexity::Complex, "Complex"},
                                                  {Complexity::VeryComplex, "VeryComplex"}}};
  return names;
}

// The alias also accepts "description" as the key for content. Empty dependencies and unset
// optional fields are left out when writing, so a reader must treat a missing key as empty.
const json::Schema<Task>& json_schema(const Task*) {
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
  static const auto s = json::Record<ExecutionPlan>("ExecutionPlan")
                            .field("goal", &ExecutionPlan::goal, json::required)
                            .field("steps", &ExecutionPlan::steps, json::required)
                            .field("complexity", &ExecutionPlan::complexity, json::required)
                            .field("required_tools", &ExecutionPlan::required_tools, json::required)
                            .field("estimated_steps", &ExecutionPlan::estimated_steps, json::required);
  return s;
}

}  // namespace zuv::planning
