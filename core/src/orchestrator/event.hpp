#pragma once
// Everything the orchestrator and a sub-agent run report (OrchestratorEvent,
// thirteen kinds, each carrying the sub-agent's id) and its JSON form: an
// object tagged by "event_type", keys in ascending byte order, a relayed agent
// event's keys merged beside "id". Copies are deep. Touches nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/event.hpp"
#include "llm/llm.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/state.hpp"
#include "planning/planning.hpp"
#include "queue/queue.hpp"

namespace zuv::orchestrator {

namespace events {
struct SubAgentStarted {  // "sub_agent_started"
  std::string id;
  std::string agent_type;
  std::string description;
  std::optional<std::string> parent_id;  // left out when absent
  SubAgentConfig config;
};
struct SubAgentCompleted {  // "sub_agent_completed"
  std::string id;
  bool success = false;
  std::string output;
  std::uint64_t duration_ms = 0;
  std::optional<llm::TokenUsage> token_usage{};  // left out when absent
};
struct SubAgentStateChanged {  // "sub_agent_state_changed"
  std::string id;
  SubAgentState old_state;
  SubAgentState new_state;
};
struct SubAgentProgress {  // "sub_agent_progress"
  std::string id;
  std::uint64_t step = 0;
  std::uint64_t total_steps = 0;
  std::string message;
};
struct SubAgentInternalEvent {  // "sub_agent_internal_event"
  std::string id;
  agent::AgentEvent event;
};
struct PlanningStarted {  // "planning_started"
  std::string id;
  std::string goal;
};
struct PlanningCompleted {  // "planning_completed"
  std::string id;
  planning::ExecutionPlan plan;
};
struct ToolExecutionStarted {  // "tool_execution_started"
  std::string id;
  std::string tool_id;
  std::string tool_name;
  Value args;
};
struct ToolExecutionCompleted {  // "tool_execution_completed"
  std::string id;
  std::string tool_id;
  std::string tool_name;
  std::string result;
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};
struct ControlSignalReceived {  // "control_signal_received"
  std::string id;
  ControlSignal signal;
};
struct ControlSignalApplied {  // "control_signal_applied"
  std::string id;
  ControlSignal signal;
  bool success = false;
  std::optional<std::string> error{};  // left out when absent
};
struct ExternalTaskPending {  // "external_task_pending"
  std::string id;
  std::string task_id;
  queue::SessionLane lane = queue::SessionLane::Execute;
  std::string command_type;
  Value payload;
  std::uint64_t timeout_ms = 0;
};
struct ExternalTaskCompleted {  // "external_task_completed"
  std::string id;
  std::string task_id;
  bool success = false;
};
}  // namespace events

struct OrchestratorEvent {
  using Kind = std::variant<events::SubAgentStarted, events::SubAgentCompleted, events::SubAgentStateChanged,
                            events::SubAgentProgress, events::SubAgentInternalEvent, events::PlanningStarted,
                            events::PlanningCompleted, events::ToolExecutionStarted, events::ToolExecutionCompleted,
                            events::ControlSignalReceived, events::ControlSignalApplied, events::ExternalTaskPending,
                            events::ExternalTaskCompleted>;
  Kind value;

  OrchestratorEvent() = default;
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, OrchestratorEvent>)
  OrchestratorEvent(K&& kind) : value(std::forward<K>(kind)) {}

  // The sub-agent's id, which every kind carries.
  const std::string& id() const;
  // The "event_type" tag, e.g. "sub_agent_progress".
  std::string_view event_type() const;
  template <class K>
  const K* get() const {
    return std::get_if<K>(&value);
  }
};

Value to_json(const OrchestratorEvent& event);

}  // namespace zuv::orchestrator
