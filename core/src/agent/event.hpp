#pragma once
// What an agent run reports: the 39 kinds of AgentEvent, shared by the loop,
// the session lane queue, the session runtime and the sub-agent tool, and the
// AgentResult that every run ends with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/llm.hpp"
#include "planning/planning.hpp"
#include "platform/json/fwd.hpp"
#include "queue/queue.hpp"

namespace zuv::agent {

// The kinds, in declaration order; each one's JSON "type" is given beside it.
namespace events {
struct AgentStart {  // "agent_start"
  std::string prompt;
};
struct TurnStart {  // "turn_start"
  std::uint64_t turn = 0;
};
struct TextDelta {  // "text_delta"
  std::string text;
};
struct ToolStart {  // "tool_start"
  std::string id;
  std::string name;
};
struct ToolInputDelta {  // "tool_input_delta"
  std::string delta;
};
struct ToolEnd {  // "tool_end"
  std::string id;
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;
  std::optional<Value> metadata;  // left out of the JSON when absent
};
struct ToolOutputDelta {  // "tool_output_delta"
  std::string id;
  std::string name;
  std::string delta;
};
struct TurnEnd {  // "turn_end"
  std::uint64_t turn = 0;
  llm::TokenUsage usage;
};
struct AgentEnd {  // "agent_end"
  platform::SharedText text;  // the run's answer, shared with its result
  llm::TokenUsage usage;
  std::optional<llm::LlmResponseMeta> meta;  // left out of the JSON when absent
  // The last answer's stop reason ("refusal" for a refused one); left out of
  // the JSON when absent.
  std::optional<std::string> stop_reason = std::nullopt;
};
struct Error {  // "error"
  std::string message;
};
struct ConfirmationRequired {  // "confirmation_required"
  std::string tool_id;
  std::string tool_name;
  Value args;
  std::uint64_t timeout_ms = 0;
};
struct ConfirmationReceived {  // "confirmation_received"
  std::string tool_id;
  bool approved = false;
  std::optional<std::string> reason;  // null when absent
};
struct ConfirmationTimeout {  // "confirmation_timeout"
  std::string tool_id;
  std::string action_taken;  // "rejected" or "auto_approved"
};
struct ExternalTaskPending {  // "external_task_pending"
  std::string task_id;
  std::string session_id;
  queue::SessionLane lane = queue::SessionLane::Execute;
  std::string command_type;
  Value payload;
  std::uint64_t timeout_ms = 0;
};
struct ExternalTaskCompleted {  // "external_task_completed"
  std::string task_id;
  std::string session_id;
  bool success = false;
};
struct PermissionDenied {  // "permission_denied"
  std::string tool_id;
  std::string tool_name;
  Value args;
  std::string reason;
};
struct ContextResolving {  // "context_resolving"
  std::vector<std::string> providers;
};
struct ContextResolved {  // "context_resolved"
  std::uint64_t total_items = 0;
  std::uint64_t total_tokens = 0;
};
struct CommandDeadLettered {  // "command_dead_lettered"
  std::string command_id;
  std::string command_type;
  std::string lane;
  std::string error;
  std::uint32_t attempts = 0;
};
struct CommandRetry {  // "command_retry"
  std::string command_id;
  std::string command_type;
  std::string lane;
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
};
struct QueueAlert {  // "queue_alert"
  std::string level;
  std::string alert_type;
  std::string message;
};
struct TaskUpdated {  // "task_updated"
  std::string session_id;
  std::vector<planning::Task> tasks;
};
struct MemoryStored {  // "memory_stored"
  std::string memory_id;
  std::string memory_type;
  float importance = 0.0f;
  std::vector<std::string> tags;
};
struct MemoryRecalled {  // "memory_recalled"
  std::string memory_id;
  std::string content;
  float relevance = 0.0f;
};
struct MemoriesSearched {  // "memories_searched"
  std::optional<std::string> query;  // null when absent
  std::vector<std::string> tags;
  std::uint64_t result_count = 0;
};
struct MemoryCleared {  // "memory_cleared"
  std::string tier;
  std::uint64_t count = 0;
};
struct SubagentStart {  // "subagent_start"
  std::string task_id;
  std::string session_id;
  std::string parent_session_id;
  std::string agent;
  std::string description;
};
struct SubagentProgress {  // "subagent_progress"
  std::string task_id;
  std::string session_id;
  std::string status;
  Value metadata;
};
struct SubagentEnd {  // "subagent_end"
  std::string task_id;
  std::string session_id;
  std::string agent;
  std::string output;
  bool success = false;
};
struct PlanningStart {  // "planning_start"
  std::string prompt;
};
struct PlanningEnd {  // "planning_end"
  planning::ExecutionPlan plan;
  std::uint64_t estimated_steps = 0;
};
struct StepStart {  // "step_start"
  std::string step_id;
  std::string description;
  std::uint64_t step_number = 0;
  std::uint64_t total_steps = 0;
};
struct StepEnd {  // "step_end"
  std::string step_id;
  planning::TaskStatus status = planning::TaskStatus::Pending;
  std::uint64_t step_number = 0;
  std::uint64_t total_steps = 0;
};
struct GoalExtracted {  // "goal_extracted"
  planning::AgentGoal goal;
};
struct GoalProgress {  // "goal_progress"
  std::string goal;
  float progress = 0.0f;
  std::uint64_t completed_steps = 0;
  std::uint64_t total_steps = 0;
};
struct GoalAchieved {  // "goal_achieved"
  std::string goal;
  std::uint64_t total_steps = 0;
  std::int64_t duration_ms = 0;
};
struct ContextCompacted {  // "context_compacted"
  std::string session_id;
  std::uint64_t before_messages = 0;
  std::uint64_t after_messages = 0;
  float percent_before = 0.0f;  // a fraction such as 0.85
};
struct PersistenceFailed {  // "persistence_failed"
  std::string session_id;
  std::string operation;
  std::string error;
};
struct BtwAnswer {  // "btw_answer"
  std::string question;
  std::string answer;
  llm::TokenUsage usage;
};
}  // namespace events

// One event. Copies are deep; the run's channel moves events.
struct AgentEvent {
  using Kind = std::variant<
      events::AgentStart, events::TurnStart, events::TextDelta, events::ToolStart, events::ToolInputDelta,
      events::ToolEnd, events::ToolOutputDelta, events::TurnEnd, events::AgentEnd, events::Error,
      events::ConfirmationRequired, events::ConfirmationReceived, events::ConfirmationTimeout,
      events::ExternalTaskPending, events::ExternalTaskCompleted, events::PermissionDenied,
      events::ContextResolving, events::ContextResolved, events::CommandDeadLettered, events::CommandRetry,
      events::QueueAlert, events::TaskUpdated, events::MemoryStored, events::MemoryRecalled,
      events::MemoriesSearched, events::MemoryCleared, events::SubagentStart, events::SubagentProgress,
      events::SubagentEnd, events::PlanningStart, events::PlanningEnd, events::StepStart, events::StepEnd,
      events::GoalExtracted, events::GoalProgress, events::GoalAchieved, events::ContextCompacted,
      events::PersistenceFailed, events::BtwAnswer>;
  static constexpr std::size_t KIND_COUNT = std::variant_size_v<Kind>;

  Kind value;

  AgentEvent() = default;
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, AgentEvent>)
  AgentEvent(K&& kind) : value(std::forward<K>(kind)) {}

  // The JSON "type" of the event's kind, e.g. "tool_end".
  std::string_view type() const;

  template <class K>
  const K* get() const {
    return std::get_if<K>(&value);
  }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }
};

// The "type" name of the kind at position `index` of AgentEvent::Kind.
std::string_view event_type_name(std::size_t index);

// One JSON object: "type" plus every field under its name. Floats are written
// widened to 64 bits (0.8 as 0.800000011920929), not-finite floats as null.
const json::Schema<AgentEvent>& json_schema(const AgentEvent*);
Value to_json(const AgentEvent& event);

// What every run returns; it has no JSON form.
struct AgentResult {
  // The answer; shared with the conversation's last message where it is that
  // message's one text block.
  platform::SharedText text;
  llm::History messages;
  llm::TokenUsage usage;
  std::uint64_t tool_calls_count = 0;
  // Why the last answer ended, as its provider said ("refusal": the text is
  // the model's refusal); absent when it did not say.
  std::optional<std::string> stop_reason = std::nullopt;
};

}  // namespace zuv::agent
