#pragma once
// One spawned sub-agent as its callers see it: SubAgentHandle (id, config,
// state, activity, control signals, waiting for the output) and
// SubAgentEventStream (the sub-agent's events, history first). The parts the
// handle shares with the run (SubAgentShared) publish events and change the
// state; only the run writes them after the spawn. Touches no session.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/event.hpp"
#include "orchestrator/state.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/rwlock.hpp"

namespace zuv::session {
class AgentSession;
}

namespace zuv::orchestrator {

using EventSender = platform::BroadcastSender<OrchestratorEvent>;
using EventReceiver = platform::BroadcastReceiver<OrchestratorEvent>;

// Sub-agent id to the session its run has open: the orchestrator's registry,
// shared with every run.
using SessionMap = std::unordered_map<std::string, std::shared_ptr<session::AgentSession>>;
using SharedSessions = std::shared_ptr<platform::RwLock<SessionMap>>;

// The newest events a sub-agent's history keeps.
inline constexpr std::size_t HISTORY_LIMIT = 1024;

// What a sub-agent's handle and its run share. Each lock is held for one read,
// one replacement or one publication, never together with another.
class SubAgentShared {
 public:
  SubAgentShared(std::string id, EventSender orchestrator_tx, std::size_t event_buffer);

  const std::string& id() const { return id_; }

  // Sends a copy on the orchestrator-wide and on the sub-agent's broadcast
  // (nobody listening is fine) and appends the event to the history, all under
  // the history lock, so that a stream opened meanwhile sees it exactly once.
  void publish(OrchestratorEvent event) const;
  // Replaces the state and publishes sub_agent_state_changed (also when the
  // old and the new state are equal).
  void update_state(SubAgentState next) const;
  void set_activity(SubAgentActivity activity) const;

  SubAgentState state() const;
  SubAgentActivity activity() const;
  // A live subscription and a copy of the history, taken under the history lock.
  std::pair<EventReceiver, std::deque<OrchestratorEvent>> subscribe() const;

 private:
  std::string id_;
  EventSender orchestrator_tx_;
  EventSender event_tx_;
  mutable platform::RwLock<std::deque<OrchestratorEvent>> history_;
  mutable platform::RwLock<SubAgentState> state_;
  mutable platform::RwLock<SubAgentActivity> activity_;
};

// The events of one sub-agent: the history copied at opening, oldest first,
// then live events of that sub-agent (a receiver that fell behind skips what
// it missed).
class SubAgentEventStream {
 public:
  SubAgentEventStream(std::deque<OrchestratorEvent> pending, EventReceiver receiver, std::string subagent_id);
  // The next event, or nullopt at the deadline or when every sender is gone.
  std::optional<OrchestratorEvent> recv(platform::Deadline deadline = std::nullopt);
  const std::string& subagent_id() const { return subagent_id_; }

 private:
  std::deque<OrchestratorEvent> pending_;
  EventReceiver receiver_;
  std::string subagent_id_;
};

class SubAgentHandle {
 public:
  using RunTask = platform::Task<std::string>;

  SubAgentHandle(std::string id, SubAgentConfig config, platform::Sender<ControlSignal> control_tx,
                 std::shared_ptr<const SubAgentShared> shared, RunTask task);

  const std::string& id() const { return id_; }
  const SubAgentConfig& config() const { return config_; }
  std::uint64_t created_at() const { return created_at_; }  // ms since the Unix epoch

  // Exact snapshots, read under their locks.
  SubAgentState state() const;
  SubAgentActivity activity() const;
  // An independent stream: the history so far, then live events.
  SubAgentEventStream events() const;

  // Queues the signal, waiting while the channel is full. Throws CodeError
  // (Internal) "Failed to send control signal: channel closed" once the run
  // has stopped taking signals.
  void send_control(ControlSignal signal) const;
  void pause() const { send_control(ControlSignal::pause()); }
  void resume() const { send_control(ControlSignal::resume()); }
  void cancel() const { send_control(ControlSignal::cancel()); }

  // Polls the state every 100 ms until it is final, awaited: Completed gives
  // its output (whatever its success), Cancelled throws CodeError (Internal)
  // "SubAgent was cancelled", Error "SubAgent error: {}". The handle must
  // outlive the await.
  platform::Async<std::string> wait() const;
  // A final state, or a task that ended without one (then Error "SubAgent task
  // ended unexpectedly").
  std::optional<SubAgentState> final_state() const;

 private:
  std::string id_;
  SubAgentConfig config_;
  platform::Sender<ControlSignal> control_tx_;
  std::shared_ptr<const SubAgentShared> shared_;
  RunTask task_;  // a handle on the run's state: copies of this handle share it
  std::uint64_t created_at_ = 0;
};

// Milliseconds since the Unix epoch now (0 before the epoch).
std::uint64_t now_millis();

}  // namespace zuv::orchestrator
