/*
 * Starts sub-agents as background tasks and keeps a handle to each by id, through which it steers
 * and lists them. A spawn creates the shared state and the control channel, hands one end to the
 * run and keeps the other in the handle. Two maps with separate locks hold the data: the handles,
 * which stay after a run has ended, and the sessions, which the runs themselves add and remove.
 * External tasks are reached through the second, so only while a run has its session open.
 */
#include "orchestrator/orchestrator.hpp"

#include "agent_api/agent_api.hpp"
#include "base/base.hpp"
#include "orchestrator/internal/run.hpp"
#include "platform/await.hpp"
#include "session/session.hpp"

namespace zuv::orchestrator {

namespace {
constexpr auto kWaitAllPoll = std::chrono::milliseconds(100);

// Asks final_state() rather than state(), so a task that ended without a final state does not take
// up a place for good.
bool is_active(const SubAgentHandle& h) { return !h.final_state(); }

std::size_t count_active(const std::unordered_map<std::string, SubAgentHandle>& subagents) {
  std::size_t n = 0;
  for (const auto& [_, h] : subagents) n += is_active(h) ? 1 : 0;
  return n;
}
}  // namespace

AgentOrchestrator::AgentOrchestrator(OrchestratorConfig config, std::shared_ptr<const agent_api::Agent> agent)
    : config_(config),
      agent_(std::move(agent)),
      event_tx_(config.event_buffer),
      sessions_(std::make_shared<platform::RwLock<SessionMap>>()) {}

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::new_memory() { return std::make_shared<AgentOrchestrator>(); }

std::shared_ptr<AgentOrchestrator> AgentOrchestrator::from_agent(std::shared_ptr<const agent_api::Agent> agent,
                                                                 OrchestratorConfig config) {
  return std::make_shared<AgentOrchestrator>(config, std::move(agent));
}

SubAgentHandle AgentOrchestrator::spawn_subagent(SubAgentConfig config) {
  // Held to the end of the spawn, so counting, numbering and inserting are one step: with 49 of 50
  // active, two simultaneous spawns cannot both pass.
  auto subagents = platform::write_or_recover(subagents_);
  if (count_active(*subagents) >= config_.max_concurrent_subagents)
    throw CodeError::internal("Maximum concurrent subagents (" + std::to_string(config_.max_concurrent_subagents) +
                              ") reached");

  std::string id = "subagent-" + std::to_string(next_id_++);
  auto [control_tx, control_rx] = platform::channel<ControlSignal>(config_.control_buffer);
  auto shared = std::make_shared<SubAgentShared>(id, event_tx_, config_.event_buffer);
  // Every history begins with this event.
  shared->publish(events::SubAgentStarted{id, config.agent_type, config.description, config.parent_id, config});

  // The wrapper is a by-value parameter, so the coroutine frame owns it for as long as run() uses
  // it. Calling run() on a local wrapper would leave the task with a dangling `this`.
  auto body = [](SubAgentWrapper wrapper) -> platform::Async<std::string> { co_return co_await wrapper.run(); };
  // The run gets its own copy of the config. Signals that adjust it change that copy, while the
  // handle's config() keeps showing what was spawned.
  SubAgentHandle::RunTask task =
      platform::spawn(body(SubAgentWrapper(config, agent_, shared, std::move(control_rx), sessions_)));
  SubAgentHandle handle(id, std::move(config), std::move(control_tx), shared, std::move(task));
  // The stored handle and the returned one share the same run, state and control channel.
  subagents->emplace(std::move(id), handle);
  return handle;
}

SubAgentHandle AgentOrchestrator::spawn(AgentSlot slot) { return spawn_subagent(std::move(slot.config)); }

void AgentOrchestrator::send_control(const std::string& id, const ControlSignal& signal) {
  auto subagents = platform::read_or_recover(subagents_);
  auto it = subagents->find(id);
  if (it == subagents->end()) throw CodeError::internal("SubAgent '" + id + "' not found");
  it->second.send_control(signal);
  // Reached only if queueing succeeded. This event goes to the orchestrator-wide broadcast alone;
  // the run publishes its own, history included, when it takes the signal.
  event_tx_.send(events::ControlSignalReceived{id, signal});
}

std::size_t AgentOrchestrator::active_count() const {
  return count_active(*platform::read_or_recover(subagents_));
}

// Sub-agents spawned during the wait are counted too. A paused one is active, so the wait lasts
// until it is resumed and finishes, or is cancelled.
platform::Async<void> AgentOrchestrator::wait_all() const {
  while (active_count() > 0) co_await platform::sleep_async(kWaitAllPoll);
}

SubAgentInfo AgentOrchestrator::info_of(const std::string& id, const SubAgentHandle& h) const {
  // A task that ended without a final state is shown as an Error, not with the state it last set.
  // State and activity are read under separate locks, so they may stem from slightly different
  // moments.
  const SubAgentState state = h.final_state().value_or(h.state());
  return SubAgentInfo{id,           h.config().agent_type, h.config().description, state_text(state),
                      h.config().parent_id, h.created_at(), now_millis(), h.activity()};
}

std::vector<SubAgentInfo> AgentOrchestrator::list_subagents() const {
  auto subagents = platform::read_or_recover(subagents_);
  std::vector<SubAgentInfo> out;
  out.reserve(subagents->size());
  for (const auto& [id, h] : *subagents) out.push_back(info_of(id, h));
  return out;
}

std::optional<SubAgentInfo> AgentOrchestrator::get_subagent_info(const std::string& id) const {
  auto subagents = platform::read_or_recover(subagents_);
  auto it = subagents->find(id);
  if (it == subagents->end()) return std::nullopt;
  return info_of(id, it->second);
}

std::vector<std::pair<std::string, SubAgentState>> AgentOrchestrator::get_all_states() const {
  auto subagents = platform::read_or_recover(subagents_);
  std::vector<std::pair<std::string, SubAgentState>> out;
  for (const auto& [id, h] : *subagents) out.emplace_back(id, h.final_state().value_or(h.state()));
  return out;
}

std::vector<std::pair<std::string, SubAgentActivity>> AgentOrchestrator::get_active_activities() const {
  auto subagents = platform::read_or_recover(subagents_);
  std::vector<std::pair<std::string, SubAgentActivity>> out;
  // Finished sub-agents are left out, whatever activity they last set.
  for (const auto& [id, h] : *subagents)
    if (is_active(h)) out.emplace_back(id, h.activity());
  return out;
}

// Gives an empty list for an unknown id, before the session is open and after the run has ended
// alike.
std::vector<queue::ExternalTask> AgentOrchestrator::pending_external_tasks_for(const std::string& subagent_id) const {
  auto sessions = platform::read_or_recover(*sessions_);
  auto it = sessions->find(subagent_id);
  if (it == sessions->end()) return {};
  return it->second->queue().pending_external_tasks();
}

bool AgentOrchestrator::complete_external_task(const std::string& subagent_id, const std::string& task_id,
                                               queue::ExternalTaskResult result) const {
  // The read lock is held during the call, so the run cannot remove the session from the registry
  // until the result is handed over.
  auto sessions = platform::read_or_recover(*sessions_);
  auto it = sessions->find(subagent_id);
  if (it == sessions->end()) return false;
  return it->second->queue().complete_external_task(task_id, std::move(result));
}

}  // namespace zuv::orchestrator
