#pragma once
// AgentOrchestrator: spawns sub-agents as background tasks under a limit of
// active ones, steers them by id with control signals, answers listings,
// waits for all of them, forwards external-task completions to the session
// of the sub-agent that dispatched them, and runs a goal through a team built
// from agent slots. With an Agent every sub-agent runs a session of it;
// without one, a placeholder run. Errors are CodeError (Internal).
//
// Module orchestrator: the orchestrator: sub-agents, their slots, states, control and events, and
// team runs.
// May use: agent, agent_api, base, llm, planning, queue, security, session, subagent, team,
// platform and common.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orchestrator/config.hpp"
#include "orchestrator/handle.hpp"
#include "orchestrator/slot.hpp"
#include "queue/config.hpp"
#include "team/runner.hpp"

namespace zuv::orchestrator {

struct OrchestratorConfig {
  std::size_t event_buffer = 1000;             // each broadcast's capacity (at least 1)
  std::size_t control_buffer = 100;            // each control channel's capacity (at least 1)
  std::size_t max_concurrent_subagents = 50;  // active sub-agents allowed at a spawn
};

class AgentOrchestrator {
 public:
  explicit AgentOrchestrator(OrchestratorConfig config = {},
                             std::shared_ptr<const agent_api::Agent> agent = nullptr);
  static std::shared_ptr<AgentOrchestrator> new_memory();
  static std::shared_ptr<AgentOrchestrator> from_agent(std::shared_ptr<const agent_api::Agent> agent,
                                                       OrchestratorConfig config = {});

  // Throws CodeError (Internal) "Maximum concurrent subagents ({}) reached";
  // a refused spawn takes no id and publishes nothing.
  SubAgentHandle spawn_subagent(SubAgentConfig config);
  // The slot's config; its role plays no part.
  SubAgentHandle spawn(AgentSlot slot);

  // Throws CodeError (Internal) "SubAgent '{}' not found", or the handle's
  // "Failed to send control signal: channel closed". Returns once queued.
  void send_control(const std::string& id, const ControlSignal& signal);
  void pause_subagent(const std::string& id) { send_control(id, ControlSignal::pause()); }
  void resume_subagent(const std::string& id) { send_control(id, ControlSignal::resume()); }
  void cancel_subagent(const std::string& id) { send_control(id, ControlSignal::cancel()); }

  // Sub-agents whose state is Initializing, Running or Paused.
  std::size_t active_count() const;
  // Ends once no sub-agent is active, counting every 100 ms without holding
  // any lock in between.
  platform::Async<void> wait_all() const;

  // Snapshots, finished sub-agents included, in no defined order.
  std::vector<SubAgentInfo> list_subagents() const;
  std::optional<SubAgentInfo> get_subagent_info(const std::string& id) const;
  std::vector<std::pair<std::string, SubAgentState>> get_all_states() const;
  std::vector<std::pair<std::string, SubAgentActivity>> get_active_activities() const;

  // Through the session the sub-agent's run has open; empty / false without one.
  std::vector<queue::ExternalTask> pending_external_tasks_for(const std::string& subagent_id) const;
  bool complete_external_task(const std::string& subagent_id, const std::string& task_id,
                              queue::ExternalTaskResult result) const;

  // A team of this orchestrator's agent, one member per slot ("{role}-{i}",
  // slots without a role are workers; of a slot only its role, agent_type and
  // agent_dirs count), all in `workspace`, run to its end. Throws CodeError
  // (Internal) "run_team requires a real Agent (use from_agent())", the
  // binding's error ("agent '{}' not found in registry", the session
  // set-up's) before anything runs, or the run's ("team has no Lead member").
  // The orchestrator must outlive the await.
  platform::Async<agent_teams::TeamRunResult> run_team(std::string goal, std::string workspace,
                                                       std::vector<AgentSlot> slots) const;

 private:
  SubAgentInfo info_of(const std::string& id, const SubAgentHandle& handle) const;

  OrchestratorConfig config_;
  std::shared_ptr<const agent_api::Agent> agent_;
  EventSender event_tx_;
  mutable platform::RwLock<std::unordered_map<std::string, SubAgentHandle>> subagents_;
  SharedSessions sessions_;
  std::uint64_t next_id_ = 1;  // guarded by the subagents write lock
};

}  // namespace zuv::orchestrator
