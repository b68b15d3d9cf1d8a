#pragma once
// The one relay that folds the other sources of a run's events into the
// run's own event channel, in order with the run's events:
// - while a top-level run lasts, the session's event broadcast (lane-queue
//   events, what background tasks publish), handed on by one task;
// - while a tool call runs, what it publishes on its context's agent-event
//   broadcast (a sub-agent's events) and its live output, as
//   tool_output_delta events, both handed on by the sending thread itself;
//   after the call, what it publishes (a background task) goes on to the
//   session's broadcast, and its output is dropped.
// Nothing is relayed to a run without event channel; the session's broadcast
// and the live output only to a run whose events someone watches.
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "tools/tools.hpp"

namespace zuv::agent {

class EventRelay {
 public:
  // The run-level leg: with the loop's command queue and a watched channel,
  // the session's broadcast reaches `run_tx` from a coroutine on the
  // workers, which waits for the broadcast holding no thread, until finish().
  EventRelay(const AgentLoop& loop, const OptEventSender& run_tx);
  // Ends the relay without waiting for it (a run torn down unfinished): it
  // hands on what the broadcast holds as finish() says, on its own.
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;
  // Whether a coroutine relays the broadcast, whose end finish() awaits.
  bool relaying() const { return ended_.has_value(); }
  // The run is over: what the broadcast holds now still goes out, a bounded
  // number, where the channel has room; resumes once no sender of the
  // channel is held.
  platform::Async<void> finish();

  // The legs of one tool call, set up on the call's context.
  class Call {
   public:
    // Gives `ctx` a live-output sender (watched runs only) and a broadcast
    // of the call's own in place of the session's one. A live-output send
    // waits for room in the run's channel; try_send never waits, it reports
    // the channel full (also while another delivery to it is under way).
    Call(tools::ToolContext& ctx, bool events_watched, const OptEventSender& run_tx, const std::string& tool_id,
         const std::string& tool_name);
    // Returns once everything the call sent (output, broadcast) is in the
    // run's channel; then no sender of that channel is held.
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    struct Route;
    std::shared_ptr<Route> route_;
  };

 private:
  platform::CancellationToken stop_;
  std::optional<platform::OneshotReceiver<bool>> ended_;  // closed once the relay let go
};

}  // namespace zuv::agent
