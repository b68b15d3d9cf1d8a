/*
 * Turns orchestrator events into JSON and answers questions common to all kinds, their id and
 * their type name. A visitor writes the keys of the kind held, then to_json adds the tag, which
 * comes from a table indexed by the variant's position. The table and the variant must therefore
 * list the kinds in the same order.
 */
#include "orchestrator/event.hpp"

#include "platform/json/json.hpp"

namespace zuv::orchestrator {

namespace {

// Each kind's own keys; to_json() adds the "event_type" tag.
struct Writer {
  Value operator()(const events::SubAgentStarted& e) const {
    Value out{
        {"id", e.id}, {"agent_type", e.agent_type}, {"description", e.description}, {"config", to_json(e.config)}};
    // This is the event's own parent_id. The nested config writes its parent_id separately, so the
    // key can appear at both levels.
    if (e.parent_id) out["parent_id"] = *e.parent_id;
    return out;
  }
  Value operator()(const events::SubAgentCompleted& e) const {
    Value out{{"id", e.id}, {"success", e.success}, {"output", e.output}, {"duration_ms", e.duration_ms}};
    if (e.token_usage) out["token_usage"] = json::to_value(*e.token_usage);
    return out;
  }
  Value operator()(const events::SubAgentStateChanged& e) const {
    return {{"id", e.id}, {"old_state", to_json(e.old_state)}, {"new_state", to_json(e.new_state)}};
  }
  Value operator()(const events::SubAgentProgress& e) const {
    return {{"id", e.id}, {"step", e.step}, {"total_steps", e.total_steps}, {"message", e.message}};
  }
  Value operator()(const events::SubAgentInternalEvent& e) const {
    // The agent event's keys are written after "id", so its own "id" (a tool
    // call's) replaces the sub-agent's.
    Value out{{"id", e.id}};
    // Kept in a named variable because items() refers to the object it walks, which must outlive
    // the loop; it also lets the values be moved out.
    Value fields = agent::to_json(e.event);
    for (auto& [key, value] : fields.items()) out[key] = std::move(value);
    return out;
  }
  Value operator()(const events::PlanningStarted& e) const { return {{"id", e.id}, {"goal", e.goal}}; }
  Value operator()(const events::PlanningCompleted& e) const {
    return {{"id", e.id}, {"plan", json::to_value(e.plan)}};
  }
  Value operator()(const events::ToolExecutionStarted& e) const {
    return {{"id", e.id}, {"tool_id", e.tool_id}, {"tool_name", e.tool_name}, {"args", e.args}};
  }
  Value operator()(const events::ToolExecutionCompleted& e) const {
    return {{"id", e.id},         {"tool_id", e.tool_id},     {"tool_name", e.tool_name},
            {"result", e.result}, {"exit_code", e.exit_code}, {"duration_ms", e.duration_ms}};
  }
  Value operator()(const events::ControlSignalReceived& e) const {
    return {{"id", e.id}, {"signal", to_json(e.signal)}};
  }
  // The error key depends only on whether a text is present, not on success, so readers should
  // take the outcome from "success".
  Value operator()(const events::ControlSignalApplied& e) const {
    Value out{{"id", e.id}, {"signal", to_json(e.signal)}, {"success", e.success}};
    if (e.error) out["error"] = *e.error;
    return out;
  }
  Value operator()(const events::ExternalTaskPending& e) const {
    // The lane is written as its name, not as the number of the enum value.
    return {{"id", e.id}, {"task_id", e.task_id}, {"lane", queue::session_lane_name(e.lane)},
            {"command_type", e.command_type}, {"payload", e.payload}, {"timeout_ms", e.timeout_ms}};
  }
  Value operator()(const events::ExternalTaskCompleted& e) const {
    return {{"id", e.id}, {"task_id", e.task_id}, {"success", e.success}};
  }
};

// The order is that of OrchestratorEvent::Kind. A new kind needs its name at the same position
// here.
constexpr std::string_view kTypes[] = {
    "sub_agent_started",      "sub_agent_completed",      "sub_agent_state_changed", "sub_agent_progress",
    "sub_agent_internal_event", "planning_started",       "planning_completed",      "tool_execution_started",
    "tool_execution_completed", "control_signal_received", "control_signal_applied", "external_task_pending",
    "external_task_completed"};
// Catches a missing or extra name at compile time, but only by count: two swapped names would pass
// and mislabel both kinds.
static_assert(std::size(kTypes) == std::variant_size_v<OrchestratorEvent::Kind>);

}  // namespace

const std::string& OrchestratorEvent::id() const {
  // The return type is spelled out because a plain lambda would return a copy of the string, and
  // the reference handed to the caller would then dangle. The result is valid while the event
  // lives unchanged.
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, value);
}

// SubAgentProgress is the fourth alternative, so index() is 3 and kTypes[3] gives
// "sub_agent_progress". The view points at a string literal and outlives the event.
std::string_view OrchestratorEvent::event_type() const { return kTypes[value.index()]; }

Value to_json(const OrchestratorEvent& event) {
  Value out = std::visit(Writer{}, event.value);
  // Set last, so the tag wins over a key of the same name merged in from a relayed agent event.
  out["event_type"] = event.event_type();
  return out;
}

}  // namespace zuv::orchestrator
