#pragma once
// AgentSlot: one sub-agent description that also serves as a team member
// (its optional team role). Plain value; touches nothing else.
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/config.hpp"
#include "team/team.hpp"

namespace zuv::orchestrator {

struct AgentSlot {
  SubAgentConfig config;
  std::optional<agent_teams::TeamRole> role;  // none: a standalone sub-agent, or a worker in a team

  AgentSlot() = default;
  AgentSlot(std::string agent_type, std::string prompt) : config(std::move(agent_type), std::move(prompt)) {}

  AgentSlot with_agent_dirs(std::vector<std::string> dirs) &&;
  AgentSlot with_skill_dirs(std::vector<std::string> dirs) &&;
  AgentSlot with_permissive_deny(std::vector<std::string> rules) &&;
  AgentSlot with_lane_config(queue::SessionQueueConfig lane_config) &&;
};

}  // namespace zuv::orchestrator
