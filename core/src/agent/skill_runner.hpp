#pragma once
// The skill tool's child runs, carried out by the agent loop.
#include <memory>

#include "agent/agent.hpp"
#include "tools/skill.hpp"

namespace zuv::agent {

// A runner that builds each child loop from the given client, executor and a
// copy of `config`, with the run's role slot, permission checker and skill
// registry in place of the configuration's own, and runs the prompt against
// an empty history. Cancelling the calling tool context's token cancels the
// child run.
tools::SkillChildRunner skill_child_runner(std::shared_ptr<llm::LlmClient> llm_client,
                                           const std::shared_ptr<tools::ToolExecutor>& tool_executor,
                                           AgentConfig config);

}  // namespace zuv::agent
