#include "session/turn_gate.hpp"

#include "platform/await.hpp"

namespace zuv::session {

platform::Async<TurnGate::Hold> TurnGate::enter() {
  platform::Receiver<Turn> turn;
  bool free_now = false;
  {
    std::lock_guard lk(mu_);
    free_now = !std::exchange(held_, true);
    if (!free_now) {
      auto [tx, rx] = platform::unbounded_channel<Turn>();
      waiting_.push_back(std::move(tx));
      turn = std::move(rx);
    }
  }
  // The holder before passes the turn on here; the gate stays held meanwhile.
  if (!free_now) co_await platform::recv_async(turn);
  co_return Hold(this);
}

void TurnGate::pass_on() {
  for (;;) {
    platform::Sender<Turn> next;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A waiter that is gone (its frame destroyed) passes the turn on.
    if (next.send(Turn{})) return;
  }
}

}  // namespace zuv::session
