/*
 * Fills in a sub-agent's configuration step by step and writes it out as one JSON object. The
 * builders each replace one member and pass the record on by move.
 */
#include "orchestrator/config.hpp"

#include "platform/json/json.hpp"

namespace zuv::orchestrator {

std::string default_workspace() { return "."; }

SubAgentConfig::SubAgentConfig(std::string agent_type_, std::string prompt_)
    : agent_type(std::move(agent_type_)), prompt(std::move(prompt_)) {}

// Callable on a temporary or a moved record only, so a named one needs std::move and is left
// moved-from. The new list replaces the old one; nothing is appended.
SubAgentConfig SubAgentConfig::with_agent_dirs(std::vector<std::string> dirs) && {
  agent_dirs = std::move(dirs);
  return std::move(*this);
}

SubAgentConfig SubAgentConfig::with_skill_dirs(std::vector<std::string> dirs) && {
  skill_dirs = std::move(dirs);
  return std::move(*this);
}

SubAgentConfig SubAgentConfig::with_permissive_deny(std::vector<std::string> rules) && {
  permissive_deny = std::move(rules);
  return std::move(*this);
}

SubAgentConfig SubAgentConfig::with_lane_config(queue::SessionQueueConfig config) && {
  lane_config = std::move(config);
  return std::move(*this);
}

namespace {
template <class T>
Value optional_value(const std::optional<T>& v) {
  // Tests presence, not value: a limit of 0 is written as 0 and an unset one as null.
  return v ? Value(*v) : Value(nullptr);
}
}  // namespace

Value to_json(const SubAgentConfig& c) {
  Value out = Value::object();
  out["agent_type"] = c.agent_type;
  out["description"] = c.description;
  out["prompt"] = c.prompt;
  out["permissive"] = c.permissive;
  out["permissive_deny"] = c.permissive_deny;
  out["max_steps"] = optional_value(c.max_steps);
  out["timeout_ms"] = optional_value(c.timeout_ms);
  if (c.parent_id) out["parent_id"] = *c.parent_id;
  out["metadata"] = c.metadata;
  out["workspace"] = c.workspace;
  out["agent_dirs"] = c.agent_dirs;
  out["skill_dirs"] = c.skill_dirs;
  // The queue settings go through their own schema, unlike the members above, which convert
  // directly.
  if (c.lane_config) out["lane_config"] = json::to_value(*c.lane_config);
  return out;
}

}  // namespace zuv::orchestrator
