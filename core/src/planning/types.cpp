#include "planning/types.hpp"

#include <cmath>

namespace zuv::planning {

const char* task_status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
    case TaskStatus::Skipped: return "skipped";
    case TaskStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

const char* task_priority_name(TaskPriority p) {
  switch (p) {
    case TaskPriority::High: return "high";
    case TaskPriority::Medium: return "medium";
    case TaskPriority::Low: return "low";
  }
  return "medium";
}

const char* complexity_name(Complexity c) {
  switch (c) {
    case Complexity::Simple: return "Simple";
    case Complexity::Medium: return "Medium";
    case Complexity::Complex: return "Complex";
    case Complexity::VeryComplex: return "VeryComplex";
  }
  return "Simple";
}

Value to_value(const Task& t) {
  Value v = Value::object();
  v["id"] = t.id;
  v["content"] = t.content;
  v["status"] = task_status_name(t.status);
  v["priority"] = task_priority_name(t.priority);
  if (t.tool) v["tool"] = *t.tool;
  if (!t.dependencies.empty()) v["dependencies"] = t.dependencies;
  if (t.success_criteria) v["success_criteria"] = *t.success_criteria;
  return v;
}

Value to_value(const AgentGoal& g) {
  Value v = Value::object();
  v["description"] = g.description;
  v["success_criteria"] = g.success_criteria;
  v["progress"] = std::isfinite(g.progress) ? Value(static_cast<double>(g.progress)) : Value(nullptr);
  v["achieved"] = g.achieved;
  v["created_at"] = g.created_at;
  v["achieved_at"] = g.achieved_at ? Value(*g.achieved_at) : Value(nullptr);
  return v;
}

Value to_value(const ExecutionPlan& p) {
  Value v = Value::object();
  v["goal"] = p.goal;
  Value steps = Value::array();
  for (const auto& s : p.steps) steps.push_back(to_value(s));
  v["steps"] = std::move(steps);
  v["complexity"] = complexity_name(p.complexity);
  v["required_tools"] = p.required_tools;
  v["estimated_steps"] = p.estimated_steps;
  return v;
}

}  // namespace zuv::planning
