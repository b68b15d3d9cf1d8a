/*
 * Connects a running sub-agent with those who watch and steer it. The run records its state and
 * activity in SubAgentShared, which sends each event to the orchestrator's channel and its own and
 * keeps a limited history. A SubAgentHandle reads that shared state, sends control signals and
 * waits for the end, while an event stream replays the history before it turns to live events.
 * Separate locks guard state, activity and history.
 */
#include "orchestrator/handle.hpp"

#include "base/base.hpp"
#include "platform/await.hpp"
#include "platform/time.hpp"

namespace zuv::orchestrator {

namespace {
// The pause between two looks at the state in wait(), so a waiter may learn of the end about this
// much late.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);
const char* const kEndedUnexpectedly = "SubAgent task ended unexpectedly";
}  // namespace

std::uint64_t now_millis() {
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it is reported as 0 instead.
  const std::int64_t ms = platform::unix_millis(platform::now_utc());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SubAgentShared::SubAgentShared(std::string id, EventSender orchestrator_tx, std::size_t event_buffer)
    : id_(std::move(id)), orchestrator_tx_(std::move(orchestrator_tx)), event_tx_(event_buffer) {}

void SubAgentShared::publish(OrchestratorEvent event) const {
  // The lock covers both sends and the append. subscribe() takes the same lock, so a new
  // subscriber finds an event either in its history copy or on its receiver, never in both and
  // never in neither.
  auto history = platform::write_or_recover(history_);
  orchestrator_tx_.send(event);
  event_tx_.send(event);
  // The sends above took the event as it was, so it can be moved now that it is last needed. The
  // oldest entries then go once the limit is passed.
  history->push_back(std::move(event));
  while (history->size() > HISTORY_LIMIT) history->pop_front();
}

void SubAgentShared::update_state(SubAgentState next) const {
  SubAgentState old;
  {
    // The lock ends with this block, before publish() takes the history lock. By the time the
    // change is announced, state() already gives the new value or a later one.
    auto state = platform::write_or_recover(state_);
    old = *state;
    *state = next;
  }
  publish(events::SubAgentStateChanged{id_, std::move(old), std::move(next)});
}

void SubAgentShared::set_activity(SubAgentActivity activity) const {
  *platform::write_or_recover(activity_) = std::move(activity);
}

SubAgentState SubAgentShared::state() const { return *platform::read_or_recover(state_); }

SubAgentActivity SubAgentShared::activity() const { return *platform::read_or_recover(activity_); }

std::pair<EventReceiver, std::deque<OrchestratorEvent>> SubAgentShared::subscribe() const {
  // Holds off publish() until the receiver exists and the history is copied, which leaves no gap
  // or overlap between them.
  auto history = platform::read_or_recover(history_);
  return {event_tx_.subscribe(), *history};
}

SubAgentEventStream::SubAgentEventStream(std::deque<OrchestratorEvent> pending, EventReceiver receiver,
                                         std::string subagent_id)
    : pending_(std::move(pending)), receiver_(std::move(receiver)), subagent_id_(std::move(subagent_id)) {}

std::optional<OrchestratorEvent> SubAgentEventStream::recv(platform::Deadline deadline) {
  // Replayed events come first, at once, whatever the deadline, and without the id check made on
  // live ones.
  if (!pending_.empty()) {
    OrchestratorEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }
  for (;;) {
    auto r = receiver_.recv(deadline);
    switch (r.status) {
      case platform::RecvStatus::Value:
        // Events of other sub-agents are passed over and the wait goes on with the same deadline.
        if (r.value->id() == subagent_id_) return std::move(*r.value);
        continue;
      // The receiver fell behind and some events are lost to it; the stream carries on with those
      // that follow.
      case platform::RecvStatus::Lagged:
        continue;
      default:
        // Every other status ends the call the same way, so an empty result alone does not tell
        // the caller why nothing came.
        return std::nullopt;
    }
  }
}

SubAgentHandle::SubAgentHandle(std::string id, SubAgentConfig config, platform::Sender<ControlSignal> control_tx,
                               std::shared_ptr<const SubAgentShared> shared, RunTask task)
    : id_(std::move(id)),
      config_(std::move(config)),
      control_tx_(std::move(control_tx)),
      shared_(std::move(shared)),
      task_(std::move(task)),
      created_at_(now_millis()) {}

SubAgentState SubAgentHandle::state() const { return shared_->state(); }

SubAgentActivity SubAgentHandle::activity() const { return shared_->activity(); }

SubAgentEventStream SubAgentHandle::events() const {
  auto [receiver, history] = shared_->subscribe();
  return SubAgentEventStream(std::move(history), std::move(receiver), id_);
}

void SubAgentHandle::send_control(ControlSignal signal) const {
  // A refused send means nobody will act on the signal, so it is thrown rather than dropped.
  if (!control_tx_.send(std::move(signal)))
    throw CodeError::internal("Failed to send control signal: channel closed");
}

std::optional<SubAgentState> SubAgentHandle::final_state() const {
  SubAgentState s = shared_->state();
  if (s.is_final()) return s;
  // The run writes a final state before its task ends; a task that ended
  // without one (it was torn down) must not keep its waiters forever.
  if (task_.valid() && task_.is_finished()) {
    // Read again, because the run may have written its final state and ended between the first
    // read and the check of the task. Without this, a normal completion could be reported as an
    // unexpected end.
    s = shared_->state();
    if (s.is_final()) return s;
    // Made up for the caller only. The shared state is not changed, so state() still shows the
    // last one written.
    return SubAgentState::error(kEndedUnexpectedly);
  }
  return std::nullopt;
}

// Gives the output of a completed run and throws for a cancelled or failed one. There is no time
// limit here: it goes on for as long as final_state() finds no end.
platform::Async<std::string> SubAgentHandle::wait() const {
  for (;;) {
    if (auto s = final_state()) {
      if (s->kind == SubAgentState::Kind::Completed) co_return s->output;
      if (s->kind == SubAgentState::Kind::Cancelled) throw CodeError::internal("SubAgent was cancelled");
      throw CodeError::internal("SubAgent error: " + s->message);
    }
    // Suspends the coroutine between looks. A run that has already ended is answered above without
    // this pause.
    co_await platform::sleep_async(kWaitPoll);
  }
}

}  // namespace zuv::orchestrator
