#include "agent/event.hpp"

#include <array>

#include "platform/json/json.hpp"

namespace zuv::agent {

namespace {

constexpr std::array<std::string_view, AgentEvent::KIND_COUNT> kTypeNames = {
    "agent_start",           "turn_start",           "text_delta",
    "tool_start",            "tool_input_delta",     "tool_end",
    "tool_output_delta",     "turn_end",             "agent_end",
    "error",                 "confirmation_required", "confirmation_received",
    "confirmation_timeout",  "external_task_pending", "external_task_completed",
    "permission_denied",     "context_resolving",    "context_resolved",
    "command_dead_lettered", "command_retry",        "queue_alert",
    "task_updated",          "memory_stored",        "memory_recalled",
    "memories_searched",     "memory_cleared",       "subagent_start",
    "subagent_progress",     "subagent_end",         "planning_start",
    "planning_end",          "step_start",           "step_end",
    "goal_extracted",        "goal_progress",        "goal_achieved",
    "context_compacted",     "persistence_failed",   "btw_answer",
};

template <class K>
constexpr std::string_view tag() {
  return kTypeNames[json::detail::variant_index<K, AgentEvent::Kind>::value];
}

// Floats in events are always written at 64-bit width.
constexpr auto wide = json::via<json::F32Wide>;

}  // namespace

std::string_view event_type_name(std::size_t index) {
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

std::string_view AgentEvent::type() const { return kTypeNames[value.index()]; }

const json::Schema<AgentEvent>& json_schema(const AgentEvent*) {
  using namespace events;
  using json::Record;
  using json::required;
  using json::skip_if_none;
  static const auto s =
      json::Tagged<AgentEvent, AgentEvent::Kind>("AgentEvent", "type", &AgentEvent::value)
          .variant(tag<AgentStart>(), Record<AgentStart>("AgentStart").field("prompt", &AgentStart::prompt, required))
          .variant(tag<TurnStart>(), Record<TurnStart>("TurnStart").field("turn", &TurnStart::turn, required))
          .variant(tag<TextDelta>(), Record<TextDelta>("TextDelta").field("text", &TextDelta::text, required))
          .variant(tag<ToolStart>(), Record<ToolStart>("ToolStart")
                                         .field("id", &ToolStart::id, required)
                                         .field("name", &ToolStart::name, required))
          .variant(tag<ToolInputDelta>(),
                   Record<ToolInputDelta>("ToolInputDelta").field("delta", &ToolInputDelta::delta, required))
          .variant(tag<ToolEnd>(), Record<ToolEnd>("ToolEnd")
                                       .field("id", &ToolEnd::id, required)
                                       .field("name", &ToolEnd::name, required)
                                       .field("output", &ToolEnd::output, required)
                                       .field("exit_code", &ToolEnd::exit_code, required)
                                       .field("metadata", &ToolEnd::metadata, skip_if_none))
          .variant(tag<ToolOutputDelta>(), Record<ToolOutputDelta>("ToolOutputDelta")
                                               .field("id", &ToolOutputDelta::id, required)
                                               .field("name", &ToolOutputDelta::name, required)
                                               .field("delta", &ToolOutputDelta::delta, required))
          .variant(tag<TurnEnd>(), Record<TurnEnd>("TurnEnd")
                                       .field("turn", &TurnEnd::turn, required)
                                       .field("usage", &TurnEnd::usage, required))
          .variant(tag<AgentEnd>(), Record<AgentEnd>("AgentEnd")
                                        .field("text", &AgentEnd::text, required)
                                        .field("usage", &AgentEnd::usage, required)
                                        .field("meta", &AgentEnd::meta, skip_if_none))
          .variant(tag<Error>(), Record<Error>("Error").field("message", &Error::message, required))
          .variant(tag<ConfirmationRequired>(), Record<ConfirmationRequired>("ConfirmationRequired")
                                                    .field("tool_id", &ConfirmationRequired::tool_id, required)
                                                    .field("tool_name", &ConfirmationRequired::tool_name, required)
                                                    .field("args", &ConfirmationRequired::args, required)
                                                    .field("timeout_ms", &ConfirmationRequired::timeout_ms, required))
          .variant(tag<ConfirmationReceived>(), Record<ConfirmationReceived>("ConfirmationReceived")
                                                    .field("tool_id", &ConfirmationReceived::tool_id, required)
                                                    .field("approved", &ConfirmationReceived::approved, required)
                                                    .field("reason", &ConfirmationReceived::reason))
          .variant(tag<ConfirmationTimeout>(),
                   Record<ConfirmationTimeout>("ConfirmationTimeout")
                       .field("tool_id", &ConfirmationTimeout::tool_id, required)
                       .field("action_taken", &ConfirmationTimeout::action_taken, required))
          .variant(tag<ExternalTaskPending>(),
                   Record<ExternalTaskPending>("ExternalTaskPending")
                       .field("task_id", &ExternalTaskPending::task_id, required)
                       .field("session_id", &ExternalTaskPending::session_id, required)
                       .field("lane", &ExternalTaskPending::lane, required)
                       .field("command_type", &ExternalTaskPending::command_type, required)
                       .field("payload", &ExternalTaskPending::payload, required)
                       .field("timeout_ms", &ExternalTaskPending::timeout_ms, required))
          .variant(tag<ExternalTaskCompleted>(),
                   Record<ExternalTaskCompleted>("ExternalTaskCompleted")
                       .field("task_id", &ExternalTaskCompleted::task_id, required)
                       .field("session_id", &ExternalTaskCompleted::session_id, required)
                       .field("success", &ExternalTaskCompleted::success, required))
          .variant(tag<PermissionDenied>(), Record<PermissionDenied>("PermissionDenied")
                                                .field("tool_id", &PermissionDenied::tool_id, required)
                                                .field("tool_name", &PermissionDenied::tool_name, required)
                                                .field("args", &PermissionDenied::args, required)
                                                .field("reason", &PermissionDenied::reason, required))
          .variant(tag<ContextResolving>(), Record<ContextResolving>("ContextResolving")
                                                .field("providers", &ContextResolving::providers, required))
          .variant(tag<ContextResolved>(), Record<ContextResolved>("ContextResolved")
                                               .field("total_items", &ContextResolved::total_items, required)
                                               .field("total_tokens", &ContextResolved::total_tokens, required))
          .variant(tag<CommandDeadLettered>(),
                   Record<CommandDeadLettered>("CommandDeadLettered")
                       .field("command_id", &CommandDeadLettered::command_id, required)
                       .field("command_type", &CommandDeadLettered::command_type, required)
                       .field("lane", &CommandDeadLettered::lane, required)
                       .field("error", &CommandDeadLettered::error, required)
                       .field("attempts", &CommandDeadLettered::attempts, required))
          .variant(tag<CommandRetry>(), Record<CommandRetry>("CommandRetry")
                                            .field("command_id", &CommandRetry::command_id, required)
                                            .field("command_type", &CommandRetry::command_type, required)
                                            .field("lane", &CommandRetry::lane, required)
                                            .field("attempt", &CommandRetry::attempt, required)
                                            .field("delay_ms", &CommandRetry::delay_ms, required))
          .variant(tag<QueueAlert>(), Record<QueueAlert>("QueueAlert")
                                          .field("level", &QueueAlert::level, required)
                                          .field("alert_type", &QueueAlert::alert_type, required)
                                          .field("message", &QueueAlert::message, required))
          .variant(tag<TaskUpdated>(), Record<TaskUpdated>("TaskUpdated")
                                           .field("session_id", &TaskUpdated::session_id, required)
                                           .field("tasks", &TaskUpdated::tasks, required))
          .variant(tag<MemoryStored>(), Record<MemoryStored>("MemoryStored")
                                            .field("memory_id", &MemoryStored::memory_id, required)
                                            .field("memory_type", &MemoryStored::memory_type, required)
                                            .field("importance", &MemoryStored::importance, required, wide)
                                            .field("tags", &MemoryStored::tags, required))
          .variant(tag<MemoryRecalled>(), Record<MemoryRecalled>("MemoryRecalled")
                                              .field("memory_id", &MemoryRecalled::memory_id, required)
                                              .field("content", &MemoryRecalled::content, required)
                                              .field("relevance", &MemoryRecalled::relevance, required, wide))
          .variant(tag<MemoriesSearched>(), Record<MemoriesSearched>("MemoriesSearched")
                                                .field("query", &MemoriesSearched::query)
                                                .field("tags", &MemoriesSearched::tags, required)
                                                .field("result_count", &MemoriesSearched::result_count, required))
          .variant(tag<MemoryCleared>(), Record<MemoryCleared>("MemoryCleared")
                                             .field("tier", &MemoryCleared::tier, required)
                                             .field("count", &MemoryCleared::count, required))
          .variant(tag<SubagentStart>(), Record<SubagentStart>("SubagentStart")
                                             .field("task_id", &SubagentStart::task_id, required)
                                             .field("session_id", &SubagentStart::session_id, required)
                                             .field("parent_session_id", &SubagentStart::parent_session_id, required)
                                             .field("agent", &SubagentStart::agent, required)
                                             .field("description", &SubagentStart::description, required))
          .variant(tag<SubagentProgress>(), Record<SubagentProgress>("SubagentProgress")
                                                .field("task_id", &SubagentProgress::task_id, required)
                                                .field("session_id", &SubagentProgress::session_id, required)
                                                .field("status", &SubagentProgress::status, required)
                                                .field("metadata", &SubagentProgress::metadata, required))
          .variant(tag<SubagentEnd>(), Record<SubagentEnd>("SubagentEnd")
                                           .field("task_id", &SubagentEnd::task_id, required)
                                           .field("session_id", &SubagentEnd::session_id, required)
                                           .field("agent", &SubagentEnd::agent, required)
                                           .field("output", &SubagentEnd::output, required)
                                           .field("success", &SubagentEnd::success, required))
          .variant(tag<PlanningStart>(),
                   Record<PlanningStart>("PlanningStart").field("prompt", &PlanningStart::prompt, required))
          .variant(tag<PlanningEnd>(), Record<PlanningEnd>("PlanningEnd")
                                           .field("plan", &PlanningEnd::plan, required)
                                           .field("estimated_steps", &PlanningEnd::estimated_steps, required))
          .variant(tag<StepStart>(), Record<StepStart>("StepStart")
                                         .field("step_id", &StepStart::step_id, required)
                                         .field("description", &StepStart::description, required)
                                         .field("step_number", &StepStart::step_number, required)
                                         .field("total_steps", &StepStart::total_steps, required))
          .variant(tag<StepEnd>(), Record<StepEnd>("StepEnd")
                                       .field("step_id", &StepEnd::step_id, required)
                                       .field("status", &StepEnd::status, required)
                                       .field("step_number", &StepEnd::step_number, required)
                                       .field("total_steps", &StepEnd::total_steps, required))
          .variant(tag<GoalExtracted>(),
                   Record<GoalExtracted>("GoalExtracted").field("goal", &GoalExtracted::goal, required))
          .variant(tag<GoalProgress>(), Record<GoalProgress>("GoalProgress")
                                            .field("goal", &GoalProgress::goal, required)
                                            .field("progress", &GoalProgress::progress, required, wide)
                                            .field("completed_steps", &GoalProgress::completed_steps, required)
                                            .field("total_steps", &GoalProgress::total_steps, required))
          .variant(tag<GoalAchieved>(), Record<GoalAchieved>("GoalAchieved")
                                            .field("goal", &GoalAchieved::goal, required)
                                            .field("total_steps", &GoalAchieved::total_steps, required)
                                            .field("duration_ms", &GoalAchieved::duration_ms, required))
          .variant(tag<ContextCompacted>(),
                   Record<ContextCompacted>("ContextCompacted")
                       .field("session_id", &ContextCompacted::session_id, required)
                       .field("before_messages", &ContextCompacted::before_messages, required)
                       .field("after_messages", &ContextCompacted::after_messages, required)
                       .field("percent_before", &ContextCompacted::percent_before, required, wide))
          .variant(tag<PersistenceFailed>(), Record<PersistenceFailed>("PersistenceFailed")
                                                 .field("session_id", &PersistenceFailed::session_id, required)
                                                 .field("operation", &PersistenceFailed::operation, required)
                                                 .field("error", &PersistenceFailed::error, required))
          .variant(tag<BtwAnswer>(), Record<BtwAnswer>("BtwAnswer")
                                         .field("question", &BtwAnswer::question, required)
                                         .field("answer", &BtwAnswer::answer, required)
                                         .field("usage", &BtwAnswer::usage, required));
  return s;
}

Value to_json(const AgentEvent& event) { return json::to_value(event); }

}  // namespace zuv::agent
