#include "agent/call_relay.hpp"

#include <mutex>

#include "agent/command_lanes.hpp"
#include "platform/await.hpp"

namespace zuv::agent {

namespace {

// At most one broadcast's worth of events is handed on once the run is over.
constexpr std::size_t kMaxRelayedAtEnd = 256;

using EventsIn = platform::BroadcastReceiver<tools::AgentEventPtr>;

// Hands the session's broadcast on to the run's channel. It ends on a
// lagging or closed broadcast, a gone listener, or the run's end, also
// while waiting for room in the channel; then what the broadcast holds still
// goes out, where the channel has room now.
platform::Async<void> hand_on_broadcast(EventsIn& rx, const EventSender& out, const platform::CancellationToken& stop) {
  platform::RecvResult<tools::AgentEventPtr> got;
  for (;;) {
    got = co_await platform::recv_async(rx, std::nullopt, &stop);
    if (got.status == platform::RecvStatus::Cancelled || (got && stop.is_cancelled())) break;
    if (!got) co_return;
    AgentEvent event(**got);
    const auto sent = out.try_send_keeping(event);
    if (sent == EventSender::TrySend::Ok) continue;
    if (sent == EventSender::TrySend::Closed) co_return;
    // The channel tells one waiter of room, the run's own hand-on, and a
    // direct channel's hook could not be taken back at the run's end: the
    // wait for room goes to the blocking pool, while the listener is behind.
    if (co_await platform::on_blocking_pool([&] { return out.send(std::move(event), &stop); })) continue;
    if (!stop.is_cancelled()) co_return;  // the listener is gone
    break;
  }
  if (!got) got = rx.try_recv();
  for (std::size_t left = kMaxRelayedAtEnd; left > 0 && got; --left, got = rx.try_recv())
    if (out.try_send(AgentEvent(**got)) != EventSender::TrySend::Ok) co_return;
}

// Owns what the relay holds; `ended` closes once the channel's sender is gone.
platform::Async<void> relay(EventsIn rx, EventSender out, platform::CancellationToken stop,
                            platform::OneshotSender<bool> ended) {
  try {
    co_await hand_on_broadcast(rx, out, stop);
  } catch (const std::exception&) {
    // a relay that failed has nothing more to hand on
  }
  out = EventSender();
  ended.send(true);
}

}  // namespace

EventRelay::EventRelay(const AgentLoop& loop, const OptEventSender& run_tx) {
  if (!loop.parts().command_queue || !run_tx || !loop.events_watched()) return;
  auto [ended_tx, ended_rx] = platform::oneshot<bool>();
  ended_.emplace(std::move(ended_rx));
  platform::spawn(relay(loop.parts().command_queue->subscribe(), *run_tx, stop_, std::move(ended_tx))).detach();
}

EventRelay::~EventRelay() { stop_.cancel(); }

platform::Async<void> EventRelay::finish() {
  if (!ended_) co_return;
  stop_.cancel();
  (void)co_await platform::recv_async(*ended_);
  ended_.reset();
}

// Where the call's live output and its broadcast deliver: the run while the
// call lasts; then live output is dropped and the broadcast goes on to the
// session. Both reach the run on the sending thread, so the call's output is
// in the run's channel before its end. Kept alive by the call's context,
// which background tasks may hold.
struct EventRelay::Call::Route {
  Route(EventSender to_run, std::string id, std::string name)
      : run(std::move(to_run)), tool_id(std::move(id)), tool_name(std::move(name)) {}
  std::mutex mu;
  std::optional<EventSender> run;
  std::optional<tools::AgentEventSender> session;
  const std::string tool_id;
  const std::string tool_name;

  void deliver(tools::AgentEventPtr&& event) {
    std::unique_lock lk(mu);
    if (run) {
      run->send(*event);
      return;
    }
    lk.unlock();
    if (session) session->send(std::move(event));
  }

  // False, the event left as it was, when the run's channel has no room now
  // or a delivery to it is under way.
  bool try_deliver(tools::AgentEventPtr& event) {
    std::unique_lock lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    if (run) {
      AgentEvent copy = *event;
      return run->try_send_keeping(copy) != EventSender::TrySend::Full;
    }
    lk.unlock();
    return !session || session->try_send(event);
  }

  void output(tools::ToolStreamEvent&& chunk, const platform::CancellationToken* token) {
    std::lock_guard lk(mu);
    if (run) run->send(delta(std::move(chunk)), token);
  }

  // False, the chunk left as it was, when the run's channel has no room now
  // or a delivery to it is under way.
  bool try_output(tools::ToolStreamEvent& chunk) {
    std::unique_lock lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    if (!run) return true;
    AgentEvent event = delta(std::move(chunk));
    if (run->try_send_keeping(event) != EventSender::TrySend::Full) return true;
    chunk.text = std::move(std::get<events::ToolOutputDelta>(event.value).delta);
    return false;
  }

 private:
  AgentEvent delta(tools::ToolStreamEvent&& chunk) const {
    return events::ToolOutputDelta{tool_id, tool_name, std::move(chunk.text)};
  }
};

EventRelay::Call::Call(tools::ToolContext& ctx, bool events_watched, const OptEventSender& run_tx,
                       const std::string& tool_id, const std::string& tool_name) {
  if (!run_tx || (!events_watched && !ctx.agent_event_tx)) return;
  route_ = std::make_shared<Route>(*run_tx, tool_id, tool_name);
  if (events_watched) {
    ctx.event_tx = platform::direct_sender<tools::ToolStreamEvent>(
        [route = route_](tools::ToolStreamEvent&& chunk, const platform::CancellationToken* token) {
          route->output(std::move(chunk), token);
        },
        [route = route_](tools::ToolStreamEvent&& chunk) { return route->try_output(chunk); });
  }
  if (!ctx.agent_event_tx) return;
  route_->session.emplace(std::move(*ctx.agent_event_tx));
  ctx.agent_event_tx.reset();
  ctx.agent_event_tx.emplace(
      tools::AgentEventSender::direct([route = route_](tools::AgentEventPtr&& event) { route->deliver(std::move(event)); },
                                      [route = route_](tools::AgentEventPtr& event) { return route->try_deliver(event); }));
}

EventRelay::Call::~Call() {
  if (!route_) return;
  std::lock_guard lk(route_->mu);  // waits for a delivery to the run going on now
  route_->run.reset();
}

}  // namespace zuv::agent
