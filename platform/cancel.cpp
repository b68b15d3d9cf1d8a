#include "platform/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/blocking_check.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::platform {

Deadline deadline_in_ms(std::uint64_t ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(ms);
}

struct CancellationToken::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;       // waiters for the cancellation
  std::condition_variable done_cv;  // deregistrations waiting for a running callback
  bool cancelled = false;
  unsigned long next_id = 1;
  std::map<unsigned long, Job> callbacks;
  unsigned long running_id = 0;  // the callback being run by cancel(), if any
  std::thread::id cancelling_thread;
  // Keeps the parent's registration alive so the child hears of its cancel.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lk(mu);
    if (cancelled) return;
    cancelled = true;
    cancelling_thread = std::this_thread::get_id();
    lk.unlock();
    cv.notify_all();
    // One callback at a time, outside the lock, so that a deregistration on
    // another thread can wait for the one that is running (its captures may
    // die right after the deregistration returns).
    lk.lock();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      Job fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (const ThreadExit&) {
        throw;
      } catch (...) {
        // A failing callback must not keep the others from running.
      }
      fn = nullptr;
      lk.lock();
      running_id = 0;
      done_cv.notify_all();
    }
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  auto s = std::static_pointer_cast<CancellationToken::State>(state_);
  {
    std::unique_lock lk(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->running_id == id_ &&
        s->cancelling_thread != std::this_thread::get_id())
      s->done_cv.wait(lk, [&] { return s->running_id != id_; });
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent_link = on_cancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return CancellationToken(child);
}

bool CancellationToken::wait(Deadline deadline) const {
  detail::check_may_block("CancellationToken::wait");
  std::unique_lock lk(state_->mu);
  if (!deadline) {
    state_->cv.wait(lk, [&] { return state_->cancelled; });
    return true;
  }
  return state_->cv.wait_until(lk, *deadline, [&] { return state_->cancelled; });
}

CancelRegistration CancellationToken::on_cancel(Job fn) const {
  std::unique_lock lk(state_->mu);
  if (state_->cancelled) {
    lk.unlock();
    fn();
    return {};
  }
  unsigned long id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

bool sleep_for(std::chrono::nanoseconds d, const CancellationToken* token) {
  if (!token) {
    detail::check_may_block("sleep_for");
    std::this_thread::sleep_for(d);
    return true;
  }
  return !token->wait(Clock::now() + d);
}

}  // namespace zuv::platform
