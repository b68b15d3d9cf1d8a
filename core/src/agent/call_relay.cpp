#include "agent/call_relay.hpp"

#include <mutex>

#include "agent/command_lanes.hpp"
#include "agent/tool_pipeline.hpp"

namespace zuv::agent {

namespace {

// At most one broadcast's worth of events is handed on once the run is over.
constexpr std::size_t kMaxRelayedAtEnd = 256;

}  // namespace

// It ends on a lagging or closed broadcast, a gone listener, or the run's
// end, also while waiting for room in the channel.
EventRelay::EventRelay(const LoopParts& parts, const OptEventSender& run_tx) {
  if (!parts.command_queue || !run_tx || !parts.events_watched) return;
  task_ = platform::spawn([rx = parts.command_queue->subscribe(), out = *run_tx, stop = stop_]() mutable {
    for (;;) {
      auto got = rx.recv(std::nullopt, &stop);
      if (!got || !*got) return;
      if (out.send(AgentEvent(**got), &stop)) continue;
      if (!stop.is_cancelled()) return;  // the listener is gone
      // The run is over: what the broadcast holds now, a bounded number, still goes out.
      for (std::size_t left = kMaxRelayedAtEnd; left > 0 && got && *got; --left, got = rx.try_recv())
        if (out.try_send(AgentEvent(**got)) != EventSender::TrySend::Ok) return;
      return;
    }
  });
}

EventRelay::~EventRelay() {
  if (!task_) return;
  stop_.cancel();
  try {
    task_->join();
  } catch (const std::exception&) {
    // a relay that failed has nothing more to hand on
  }
}

// Where the call's broadcast delivers: the run while the call lasts, then the
// session. Kept alive by the call's broadcast, which background tasks may hold.
struct EventRelay::Call::Route {
  Route(EventSender to_run, tools::AgentEventSender to_session) : run(std::move(to_run)), session(std::move(to_session)) {}
  std::mutex mu;
  std::optional<EventSender> run;
  tools::AgentEventSender session;

  void deliver(tools::AgentEventPtr&& event) {
    std::unique_lock lk(mu);
    if (run) {
      run->send(*event);
      return;
    }
    lk.unlock();
    session.send(std::move(event));
  }
};

EventRelay::Call::Call(tools::ToolContext& ctx, const LoopParts& parts, const OptEventSender& run_tx,
                       const std::string& tool_id, const std::string& tool_name) {
  if (!run_tx) return;
  if (parts.events_watched) {
    // The forwarder starts with the tool's first output and ends once every
    // copy of the call's context (each holding a sender) is gone.
    ctx.event_tx = platform::lazily_consumed_channel<tools::ToolStreamEvent>(
        TOOL_STREAM_CAPACITY, [out = *run_tx, id = tool_id, name = tool_name](platform::Receiver<tools::ToolStreamEvent> rx) {
          platform::spawn_detached([rx = std::move(rx), out, id, name]() mutable {
            while (auto chunk = rx.recv()) out.send(events::ToolOutputDelta{id, name, std::move(chunk->text)});
          });
        });
  }
  if (!ctx.agent_event_tx) return;
  route_ = std::make_shared<Route>(*run_tx, std::move(*ctx.agent_event_tx));
  ctx.agent_event_tx.reset();
  ctx.agent_event_tx.emplace(
      tools::AgentEventSender::direct([route = route_](tools::AgentEventPtr&& event) { route->deliver(std::move(event)); }));
}

EventRelay::Call::~Call() {
  if (!route_) return;
  std::lock_guard lk(route_->mu);  // waits for a delivery to the run going on now
  route_->run.reset();
}

}  // namespace zuv::agent
