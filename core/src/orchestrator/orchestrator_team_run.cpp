// AgentOrchestrator::run_team: a team of the orchestrator's agent built from
// agent slots, run to its end.
#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "orchestrator/orchestrator.hpp"
#include "subagent/subagent.hpp"
#include "team/runner.hpp"

namespace zuv::orchestrator {

platform::Async<agent_teams::TeamRunResult> AgentOrchestrator::run_team(std::string goal, std::string workspace,
                                                                        std::vector<AgentSlot> slots) const {
  if (!agent_) throw CodeError::internal("run_team requires a real Agent (use from_agent())");

  // One registry serves the whole team and is filled before the first member is bound, so a slot
  // may name an agent that is defined in another slot's directories.
  subagent::AgentRegistry registry;
  for (const auto& slot : slots)
    for (const auto& dir : slot.config.agent_dirs)
      for (auto& definition : subagent::load_agents_from_dir(dir)) registry.register_agent(std::move(definition));

  agent_teams::TeamRunner runner(
      agent_teams::AgentTeam("team-" + std::to_string(now_millis()), agent_teams::TeamConfig{50, 128, 10, 200}));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const agent_teams::TeamRole role = slots[i].role.value_or(agent_teams::TeamRole::Worker);
    // The index is the slot's position in the list, not a count per role, so ids stay distinct
    // when slots share a role.
    const std::string member_id = std::string(agent_teams::role_text(role)) + "-" + std::to_string(i);
    runner.team().add_member(member_id, role);
    co_await runner.bind_agent(member_id, *agent_, workspace, slots[i].config.agent_type, registry);
  }
  // Awaited here instead of handing the task back, because runner lives in this frame and must
  // last until the run ends.
  co_return co_await runner.run_until_done(std::move(goal));
}

}  // namespace zuv::orchestrator
