#pragma once
// What one sub-agent is to do: SubAgentConfig, and AgentSlot (the same plus
// an optional team role). Plain values; the builders take the record by value
// and give it back, so calls chain. Touches nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "queue/config.hpp"

namespace zuv::orchestrator {

// The workspace of a new record: ".".
std::string default_workspace();

struct SubAgentConfig {
  std::string agent_type;  // an agent definition's name; an unknown name runs a plain session
  std::string description;
  std::string prompt;
  bool permissive = false;                   // allow-by-default permissions with the deny rules below
  std::vector<std::string> permissive_deny;  // permission-rule texts, used only when permissive
  std::optional<std::uint64_t> max_steps;    // tool rounds; also the total of progress events
  std::optional<std::uint64_t> timeout_ms;   // carried, not enforced
  std::optional<std::string> parent_id;
  Value metadata;  // the caller's, carried unchanged
  std::string workspace = default_workspace();
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  std::optional<queue::SessionQueueConfig> lane_config;

  SubAgentConfig() = default;
  SubAgentConfig(std::string agent_type, std::string prompt);

  SubAgentConfig with_agent_dirs(std::vector<std::string> dirs) &&;
  SubAgentConfig with_skill_dirs(std::vector<std::string> dirs) &&;
  SubAgentConfig with_permissive_deny(std::vector<std::string> rules) &&;
  SubAgentConfig with_lane_config(queue::SessionQueueConfig config) &&;
};

// The JSON object of the sub_agent_started event: "max_steps" and
// "timeout_ms" always (null when absent), "parent_id" and "lane_config" only
// when present.
Value to_json(const SubAgentConfig& config);

}  // namespace zuv::orchestrator
