#pragma once
// Scopes what one tool call publishes on its context's agent-event broadcast
// (a sub-agent's events) to the calling run: while the call runs, those
// events reach the run's own event channel, in order with the run's events;
// what the tool publishes after the call has returned (a background task)
// goes on to the session's broadcast.
#include <optional>

#include "agent/loop.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "tools/tool.hpp"

namespace zuv::agent {

class CallEventRelay {
 public:
  // Gives `ctx` a broadcast of the call's own in place of the session's one;
  // does nothing unless the run has an event channel and `ctx` a broadcast.
  CallEventRelay(tools::ToolContext& ctx, const OptEventSender& run_tx);
  // Returns once everything published so far is in the run's channel.
  ~CallEventRelay();
  CallEventRelay(const CallEventRelay&) = delete;
  CallEventRelay& operator=(const CallEventRelay&) = delete;

 private:
  platform::CancellationToken call_done_;
  std::optional<platform::OneshotReceiver<bool>> drained_;
};

}  // namespace zuv::agent
