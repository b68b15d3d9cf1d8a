#pragma once
// The commands that steer one sub-agent (ControlSignal) and their JSON form,
// tagged by "type". Plain values; touches nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/value.hpp"

namespace zuv::orchestrator {

namespace signals {
struct Pause {};
struct Resume {};
struct Cancel {};
struct AdjustParams {
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> timeout_ms;  // carried, not applied
};
struct InjectPrompt {
  std::string prompt;
};
}  // namespace signals

struct ControlSignal {
  std::variant<signals::Pause, signals::Resume, signals::Cancel, signals::AdjustParams, signals::InjectPrompt> value;

  static ControlSignal pause() { return {signals::Pause{}}; }
  static ControlSignal resume() { return {signals::Resume{}}; }
  static ControlSignal cancel() { return {signals::Cancel{}}; }
};

// {"type": "pause"}, {"type": "adjust_params", "max_steps": 3} (limits only
// when present), {"type": "inject_prompt", "prompt": ..}.
Value to_json(const ControlSignal& signal);

}  // namespace zuv::orchestrator
