#pragma once
// What a coroutine (Async) awaits instead of blocking: time, a token's
// cancellation, a channel's or a broadcast's next value, and a hop to the
// blocking pool. Each suspends the coroutine and resumes it on the loop it
// was awaited on, so they may only be awaited under a loop (a worker, or
// block_on). And spawn_here, which starts another coroutine beside the
// caller on its loop.
#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/event_loop.hpp"
#include "platform/runtime.hpp"

namespace zuv::platform {

namespace detail {

enum class Woken { Event, Timeout, Cancelled };

// One suspension, kept in its awaiter (no allocation): a node of each of its
// wake-up sources at once. The first wake-up (from any thread) resumes the
// coroutine; the later ones find it fired and do nothing. The awaiter takes
// the node out of every source before it ends, and each source lets go of
// it in a way that makes a late wake-up impossible once that returns: the
// timer is the loop's own, a channel calls its hook under the lock that
// forgetting it takes, and a token's unsubscribe waits for a callback running
// on another thread.
struct WakeNode final : CancelNode, ChannelHook, LoopTimer {
  std::atomic<bool> fired{false};
  Woken why = Woken::Event;
  EventLoop* loop = nullptr;
  std::coroutine_handle<> handle;

  void fire(Woken w) noexcept {
    if (fired.exchange(true, std::memory_order_acq_rel)) return;
    why = w;
    loop->post(handle);  // the post orders `why` before the resumption
  }
  void on_cancel() override { fire(Woken::Cancelled); }
  void on_ready() noexcept override { fire(Woken::Event); }
  void on_timer() override { fire(Woken::Timeout); }
};

// A source of the awaited event besides time and cancellation.
struct NoEvent {
  bool subscribe(WakeNode&) { return true; }
  void unsubscribe() {}
};

// Suspends until the event, the deadline or the token, whichever is first.
template <class Event = NoEvent>
class WakeAwaiter {
 public:
  WakeAwaiter(Event event, Deadline deadline, const CancellationToken* token)
      : event_(std::move(event)), deadline_(deadline), token_(token) {}
  WakeAwaiter(const WakeAwaiter&) = delete;
  WakeAwaiter& operator=(const WakeAwaiter&) = delete;
  // A coroutine destroyed while it waits here leaves no node behind.
  ~WakeAwaiter() {
    if (subscribed_) leave();
  }

  bool await_ready() {
    if (token_ && token_->is_cancelled()) return ready(Woken::Cancelled);
    if (deadline_ && Clock::now() >= *deadline_) return ready(Woken::Timeout);
    return false;
  }

  bool await_suspend(std::coroutine_handle<> h) {
    node_.loop = &EventLoop::running();
    node_.handle = h;
    if (!event_.subscribe(node_)) return !ready(Woken::Event);
    subscribed_ = true;
    if (deadline_) node_.loop->arm(node_, *deadline_);
    if (token_ && !token_->subscribe(node_)) node_.fire(Woken::Cancelled);
    return true;
  }

  Woken await_resume() {
    if (!subscribed_) return early_;
    leave();
    return node_.why;
  }

 private:
  // The node out of every source; after this no wake-up touches it.
  void leave() {
    subscribed_ = false;
    if (EventLoop::current() == node_.loop) node_.loop->disarm(node_);
    if (token_) token_->unsubscribe(node_);
    event_.unsubscribe();
  }
  bool ready(Woken w) {
    early_ = w;
    return true;
  }
  Event event_;
  Deadline deadline_;
  const CancellationToken* token_;
  bool subscribed_ = false;  // the node is in the sources
  WakeNode node_;
  Woken early_ = Woken::Event;
};

template <class Rx>
struct ChannelReady {
  Rx* rx;
  bool subscribe(WakeNode& node) { return rx->when_ready(node); }
  void unsubscribe() { rx->forget_ready(); }
};

}  // namespace detail

// Waits until `deadline`; false when the token was cancelled first (the
// awaitable form of sleep_for).
inline Async<bool> sleep_until(Clock::time_point deadline, const CancellationToken* token = nullptr) {
  co_return co_await detail::WakeAwaiter<>({}, deadline, token) != detail::Woken::Cancelled;
}
inline Async<bool> sleep_async(std::chrono::nanoseconds d, const CancellationToken* token = nullptr) {
  return sleep_until(Clock::now() + d, token);
}

// Waits until the token is cancelled or the deadline passes; true when
// cancelled (the awaitable form of CancellationToken::wait).
inline Async<bool> cancelled_async(const CancellationToken& token, Deadline deadline = std::nullopt) {
  co_return co_await detail::WakeAwaiter<>({}, deadline, &token) == detail::Woken::Cancelled;
}

// The awaitable form of a receiver's recv(deadline, token), with the same
// results: a channel's, a one-shot's (Closed: no value will come) and a
// broadcast's (Lagged with the number skipped). The receiver must outlive
// the await.
template <class Rx>
  requires requires(Rx& rx, ChannelHook& hook) {
    rx.try_recv();
    { rx.when_ready(hook) } -> std::same_as<bool>;
    rx.forget_ready();
  }
auto recv_async(Rx& rx, Deadline deadline = std::nullopt, const CancellationToken* token = nullptr)
    -> Async<decltype(rx.try_recv())> {
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != RecvStatus::Empty) co_return r;
    const auto woken = co_await detail::WakeAwaiter<detail::ChannelReady<Rx>>({&rx}, deadline, token);
    if (woken == detail::Woken::Event) continue;
    // A value that came with the time-out or the cancellation is still taken.
    r = rx.try_recv();
    if (r.status == RecvStatus::Empty)
      r.status = woken == detail::Woken::Timeout ? RecvStatus::Timeout : RecvStatus::Cancelled;
    co_return r;
  }
}

// Runs fn on the blocking pool and resumes the awaiting coroutine with its
// result (or its exception). fn is destroyed on the pool thread once it has run.
// Awaited on a thread that may block (a block_on's, a pool thread), fn runs
// there at once: only a worker hands it over.
template <class F>
auto on_blocking_pool(F fn) {
  return detail::on_pool(std::move(fn), &Runtime::execute);
}

// Starts `work` on the loop running this thread (a worker's or a block_on's)
// and returns without waiting for it: it begins once the caller suspends or
// ends, runs on that loop alone, and its outcome, an exception too, goes
// nowhere. Under a block_on it runs only while that loop does. Throws
// zuv::Error when no loop runs here.
inline void spawn_here(Async<void> work) {
  EventLoop& loop = EventLoop::running();
  loop.post(detail::run_root(std::move(work), [](bool, std::exception_ptr) {}).handle);
}

}  // namespace zuv::platform
