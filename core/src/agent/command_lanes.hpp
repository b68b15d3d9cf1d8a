#pragma once
// What a run needs of the session's lane queue: a way to put a tool call on
// the lane its tool belongs to, and the session's event broadcast to relay to
// the run's listener. The session lane queue implements it; the agent loop
// knows nothing else of it.
#include <memory>
#include <string>

#include "platform/channel.hpp"
#include "queue/config.hpp"
#include "tools/tools.hpp"

namespace zuv::agent {

class CommandLanes {
 public:
  virtual ~CommandLanes() = default;
  // Queues the command and returns the receiver of its outcome at once; a
  // refusal arrives through the receiver. Never throws.
  virtual platform::OneshotReceiver<queue::CommandOutcome> submit_by_tool(
      const std::string& tool_name, std::unique_ptr<queue::SessionCommand> command) = 0;
  // A receiver of every event sent on the session's broadcast from now on.
  virtual platform::BroadcastReceiver<tools::AgentEventPtr> subscribe() const = 0;
};

}  // namespace zuv::agent
