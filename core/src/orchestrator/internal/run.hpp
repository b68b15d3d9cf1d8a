#pragma once
// One spawned sub-agent's run (SubAgentWrapper): with an Agent, a full session
// whose streamed events are relayed as orchestrator events while control
// signals are obeyed; without one, a five-step placeholder. Writes the
// sub-agent's state, activity and history (through SubAgentShared) and
// registers its session in the orchestrator's session registry while it runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orchestrator/config.hpp"
#include "orchestrator/control.hpp"
#include "orchestrator/handle.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/rwlock.hpp"

namespace zuv::agent_api {
class Agent;
}
namespace zuv::session {
class AgentSession;
}

namespace zuv::orchestrator {

class SubAgentWrapper {
 public:
  SubAgentWrapper(SubAgentConfig config, std::shared_ptr<const agent_api::Agent> agent,
                  std::shared_ptr<const SubAgentShared> shared, platform::Receiver<ControlSignal> control_rx,
                  SharedSessions sessions);

  // The task body: Running, the run, then the final state and the
  // sub_agent_completed event. Returns the output, or throws the run's
  // CodeError. The state is final whenever it returns. A coroutine: it
  // holds no thread while the sub-agent waits.
  platform::Async<std::string> run();

  // The runs themselves. Throw CodeError: the session set-up's, (Internal)
  // "Agent error: {}" or "Cancelled by orchestrator".
  platform::Async<std::string> execute_with_agent(const agent_api::Agent& agent);
  platform::Async<std::string> execute_placeholder();
  // Hands the session's run on as orchestrator events; gives its output.
  platform::Async<std::string> relay(session::AgentSession& session);

  // Applies one signal between its received and applied events; a cancel
  // throws "Cancelled by orchestrator".
  void handle_control_signal(const ControlSignal& signal);

 private:
  struct PendingToolCall {
    std::string tool_id;
    std::string tool_name;
    std::string input{};
    std::chrono::steady_clock::time_point started_at;
    bool start_reported = false;
  };

  // Applies every signal already queued; a closed channel counts as empty.
  void drain_control();
  // Publishes tool_execution_started once; returns the call's start.
  std::chrono::steady_clock::time_point flush_tool_start(PendingToolCall& pending);
  void emit(OrchestratorEvent event) const { shared_->publish(std::move(event)); }
  const std::string& id() const { return shared_->id(); }

  SubAgentConfig config_;
  std::shared_ptr<const agent_api::Agent> agent_;
  std::shared_ptr<const SubAgentShared> shared_;
  platform::Receiver<ControlSignal> control_rx_;
  SharedSessions sessions_;
};

// Collected tool input as a value: blank is null, JSON is parsed, anything
// else is the trimmed text as a string.
Value parse_tool_args(std::string_view text);
// Whole milliseconds since `started_at`, at least 1.
std::uint64_t tool_duration_ms(std::chrono::steady_clock::time_point started_at);

}  // namespace zuv::orchestrator
