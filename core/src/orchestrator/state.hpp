#pragma once
// Where a sub-agent stands (SubAgentState), what it is doing this moment
// (SubAgentActivity) and the listing snapshot (SubAgentInfo), with the state's
// JSON and text forms. Plain values; touches nothing else.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace zuv::orchestrator {

struct SubAgentState {
  enum class Kind { Initializing, Running, Paused, Completed, Cancelled, Error };
  Kind kind = Kind::Initializing;
  bool success = false;  // Completed
  std::string output{};   // Completed
  std::string message{};  // Error

  static SubAgentState running() { return {.kind = Kind::Running}; }
  static SubAgentState paused() { return {.kind = Kind::Paused}; }
  static SubAgentState cancelled() { return {.kind = Kind::Cancelled}; }
  static SubAgentState completed(bool success, std::string output) {
    return {.kind = Kind::Completed, .success = success, .output = std::move(output)};
  }
  static SubAgentState error(std::string message) { return {.kind = Kind::Error, .message = std::move(message)}; }

  // Completed, Cancelled and Error are final; the other three are active.
  bool is_final() const { return kind == Kind::Completed || kind == Kind::Cancelled || kind == Kind::Error; }
  bool operator==(const SubAgentState&) const = default;
};

// "Running", or {"Completed": {"success": .., "output": ..}} / {"Error": {"message": ..}}.
Value to_json(const SubAgentState& state);
// "Running", `Completed { success: true, output: "a\"b" }`, `Error { message: "x" }`.
std::string state_text(const SubAgentState& state);

struct SubAgentActivity {
  enum class Kind { Idle, CallingTool, RequestingLlm, WaitingForControl };
  Kind kind = Kind::Idle;
  std::string tool_name;            // CallingTool
  Value args;                       // CallingTool
  std::uint64_t message_count = 0;  // RequestingLlm
  std::string reason;               // WaitingForControl

  static SubAgentActivity idle() { return {}; }
  static SubAgentActivity calling_tool(std::string tool_name, Value args) {
    return {Kind::CallingTool, std::move(tool_name), std::move(args), 0, {}};
  }
  static SubAgentActivity requesting_llm(std::uint64_t message_count) {
    return {Kind::RequestingLlm, {}, nullptr, message_count, {}};
  }
  static SubAgentActivity waiting_for_control(std::string reason) {
    return {Kind::WaitingForControl, {}, nullptr, 0, std::move(reason)};
  }
  bool operator==(const SubAgentActivity&) const = default;
};

// "idle", "calling_tool", "requesting_llm" or "waiting_for_control".
const char* activity_kind_name(SubAgentActivity::Kind kind);
// The activity's data as an object ({"args", "tool_name"}, {"message_count"},
// {"reason"}); nullopt for idle.
std::optional<Value> activity_data(const SubAgentActivity& activity);

struct SubAgentInfo {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;  // state_text of the state
  std::optional<std::string> parent_id;
  std::uint64_t created_at = 0;  // ms since the Unix epoch
  std::uint64_t updated_at = 0;  // the time of the snapshot
  std::optional<SubAgentActivity> current_activity;
};

}  // namespace zuv::orchestrator
