/*
 * Chained setters that move the inner config through its setter of the same name and back, then
 * pass the slot on by move. They can be called only on an rvalue slot, and they leave role
 * untouched.
 */
#include "orchestrator/slot.hpp"

namespace zuv::orchestrator {

AgentSlot AgentSlot::with_agent_dirs(std::vector<std::string> dirs) && {
  config = std::move(config).with_agent_dirs(std::move(dirs));
  return std::move(*this);
}

AgentSlot AgentSlot::with_skill_dirs(std::vector<std::string> dirs) && {
  config = std::move(config).with_skill_dirs(std::move(dirs));
  return std::move(*this);
}

AgentSlot AgentSlot::with_permissive_deny(std::vector<std::string> rules) && {
  config = std::move(config).with_permissive_deny(std::move(rules));
  return std::move(*this);
}

AgentSlot AgentSlot::with_lane_config(queue::SessionQueueConfig lane_config) && {
  config = std::move(config).with_lane_config(std::move(lane_config));
  return std::move(*this);
}

}  // namespace zuv::orchestrator
