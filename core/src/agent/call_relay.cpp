#include "agent/call_relay.hpp"

#include "platform/runtime.hpp"

namespace zuv::agent {

namespace {

constexpr std::size_t kCallBusCapacity = 256;

}  // namespace

CallEventRelay::CallEventRelay(tools::ToolContext& ctx, const OptEventSender& run_tx) {
  if (!run_tx || !ctx.agent_event_tx) return;
  tools::AgentEventSender call_bus(kCallBusCapacity);
  auto [drained_tx, drained_rx] = platform::oneshot<bool>();
  drained_.emplace(std::move(drained_rx));
  // One thread per call: it hands events to the run until the call is done,
  // drains what is left, and then forwards to the session until the last
  // holder of the call's broadcast lets it go.
  platform::spawn_detached([rx = call_bus.subscribe(), run = std::optional(*run_tx), session = *ctx.agent_event_tx,
                            done = call_done_, drained = std::move(drained_tx)]() mutable {
    while (true) {
      auto got = rx.recv(std::nullopt, run ? &done : nullptr);
      if (got.status == platform::RecvStatus::Value) {
        if (run) run->send(**got);
        else session.send(std::move(*got));
        continue;
      }
      if (got.status == platform::RecvStatus::Lagged) continue;
      if (run) {
        // Cancelled (the call returned) or closed: every earlier event is in
        // the run's channel now; let go of the channel so the run can end.
        run.reset();
        drained.send(true);
      }
      if (got.status == platform::RecvStatus::Closed) return;
    }
  });
  ctx.agent_event_tx.reset();
  ctx.agent_event_tx.emplace(std::move(call_bus));
}

CallEventRelay::~CallEventRelay() {
  if (!drained_) return;
  call_done_.cancel();
  drained_->recv(std::nullopt);
}

}  // namespace zuv::agent
