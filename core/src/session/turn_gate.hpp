#pragma once
// TurnGate: lets one holder through at a time, the others in the order they
// came. Unlike a mutex, waiting for it holds no thread: a coroutine awaits
// its turn (on a worker too), and the hold may be let go of on any thread,
// so it can be kept across the holder's own awaits.
#include <deque>
#include <mutex>
#include <utility>

#include "platform/async.hpp"
#include "platform/channel.hpp"

namespace zuv::session {

class TurnGate {
 public:
  // The turn, until it is destroyed or released.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->pass_on();
    }

   private:
    friend class TurnGate;
    explicit Hold(TurnGate* gate) : gate_(gate) {}
    TurnGate* gate_ = nullptr;
  };

  TurnGate() = default;
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // Waits for the turn without holding a thread (under any loop).
  platform::Async<Hold> enter();

 private:
  struct Turn {};
  // Gives the turn to the first waiter still waiting, or frees the gate.
  void pass_on();

  std::mutex mu_;
  bool held_ = false;
  std::deque<platform::Sender<Turn>> waiting_;
};

}  // namespace zuv::session
