/*
 * Turns sub-agent states and activities into their JSON and text forms. Both state forms start
 * from the same kind name and add fields for Completed and Error alone, so a new kind with data
 * needs a branch in each. An activity is split in two: a name and an optional data object.
 */
#include "orchestrator/state.hpp"

#include "platform/text.hpp"

namespace zuv::orchestrator {

namespace {
const char* state_name(SubAgentState::Kind k) {
  switch (k) {
    case SubAgentState::Kind::Initializing: return "Initializing";
    case SubAgentState::Kind::Running: return "Running";
    case SubAgentState::Kind::Paused: return "Paused";
    case SubAgentState::Kind::Completed: return "Completed";
    case SubAgentState::Kind::Cancelled: return "Cancelled";
    case SubAgentState::Kind::Error: return "Error";
  }
  // Reached only for a value outside the enumerators. Without a default label, compilers can warn
  // when a new kind is not handled.
  return "";
}
}  // namespace

Value to_json(const SubAgentState& s) {
  switch (s.kind) {
    case SubAgentState::Kind::Completed:
      return Value{{"Completed", Value{{"success", s.success}, {"output", s.output}}}};
    case SubAgentState::Kind::Error:
      return Value{{"Error", Value{{"message", s.message}}}};
    // The kinds without data become a bare string, such as "Paused", not an object.
    default:
      return Value(state_name(s.kind));
  }
}

std::string state_text(const SubAgentState& s) {
  std::string out = state_name(s.kind);
  if (s.kind == SubAgentState::Kind::Completed) {
    out += std::string(" { success: ") + (s.success ? "true" : "false") +
           ", output: " + platform::quoted_literal(s.output) + " }";
  } else if (s.kind == SubAgentState::Kind::Error) {
    out += " { message: " + platform::quoted_literal(s.message) + " }";
  }
  return out;
}

const char* activity_kind_name(SubAgentActivity::Kind k) {
  switch (k) {
    case SubAgentActivity::Kind::Idle: return "idle";
    case SubAgentActivity::Kind::CallingTool: return "calling_tool";
    case SubAgentActivity::Kind::RequestingLlm: return "requesting_llm";
    case SubAgentActivity::Kind::WaitingForControl: return "waiting_for_control";
  }
  return "";
}

std::optional<Value> activity_data(const SubAgentActivity& a) {
  switch (a.kind) {
    case SubAgentActivity::Kind::Idle: return std::nullopt;
    case SubAgentActivity::Kind::CallingTool: return Value{{"tool_name", a.tool_name}, {"args", a.args}};
    case SubAgentActivity::Kind::RequestingLlm: return Value{{"message_count", a.message_count}};
    case SubAgentActivity::Kind::WaitingForControl: return Value{{"reason", a.reason}};
  }
  // An out-of-range kind reads like idle: no data.
  return std::nullopt;
}

}  // namespace zuv::orchestrator
