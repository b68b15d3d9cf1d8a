#pragma once
// The system prompt of a run: the base text from the prompt slots, the MCP
// tools now registered with the executor, a project-context block chosen from
// marker files in the workspace, and the context providers' results. Reads
// the workspace's top-level entries; changes nothing.
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace zuv::agent {

// The base text: the prompt slots built, shared with every run of the same
// slots (a run takes the one copy it sends).
std::shared_ptr<const std::string> system_prompt(const LoopParts& parts);
// The base text with the MCP section, project context and context results.
std::string build_augmented_system_prompt(const LoopParts& parts,
                                          const std::vector<context::ContextResult>& context_results);

}  // namespace zuv::agent
