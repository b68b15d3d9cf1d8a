#include "platform/cancel.hpp"

#include <atomic>
#include <condition_variable>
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

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable cv;       // waiters for the cancellation
  std::condition_variable done_cv;  // unsubscribes waiting for a running callback
  std::atomic<bool> cancelled{false};  // set under mu
  // The callbacks, oldest first, under mu.
  CancelNode* head = nullptr;
  CancelNode* tail = nullptr;
  CancelNode* running = nullptr;  // the callback being run by cancel(), if any
  std::thread::id cancelling_thread;
  // Keeps the parent's registration alive so the child hears of its cancel.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lk(mu);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    cancelling_thread = std::this_thread::get_id();
    lk.unlock();
    cv.notify_all();
    // One callback at a time, outside the lock, so that an unsubscribe on
    // another thread can wait for the one that is running (its node may die
    // right after the unsubscribe returns).
    lk.lock();
    while (head) {
      CancelNode* node = head;
      unlink(*this, *node);
      running = node;
      lk.unlock();
      try {
        node->on_cancel();
      } catch (const ThreadExit&) {
        throw;
      } catch (...) {
        // A failing callback must not keep the others from running.
      }
      lk.lock();
      running = nullptr;
      done_cv.notify_all();
    }
  }
};

// Under the state's lock.
void CancellationToken::unlink(State& s, CancelNode& node) {
  (node.prev_ ? node.prev_->next_ : s.head) = node.next_;
  (node.next_ ? node.next_->prev_ : s.tail) = node.prev_;
  node.prev_ = node.next_ = nullptr;
  node.linked_ = false;
}

bool CancellationToken::subscribe(CancelNode& node) const {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.cancelled.load(std::memory_order_relaxed)) return false;
  node.prev_ = s.tail;
  node.next_ = nullptr;
  (s.tail ? s.tail->next_ : s.head) = &node;
  s.tail = &node;
  node.linked_ = true;
  return true;
}

void CancellationToken::unsubscribe(CancelNode& node) const {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  if (node.linked_) unlink(s, node);
  else if (s.running == &node && s.cancelling_thread != std::this_thread::get_id())
    s.done_cv.wait(lk, [&] { return s.running != &node; });
}

// A callback given as a job, in a node of its own.
struct CancelRegistration::JobNode final : CancelNode {
  explicit JobNode(Job f) : fn(std::move(f)) {}
  void on_cancel() override {
    // Its captures go once it has run, on the cancelling thread.
    Job f = std::move(fn);
    f();
  }
  Job fn;
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), node_(std::exchange(o.node_, nullptr)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  CancellationToken(std::static_pointer_cast<CancellationToken::State>(std::move(state_))).unsubscribe(*node_);
  delete std::exchange(node_, nullptr);
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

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
  auto cancelled = [&] { return state_->cancelled.load(std::memory_order_relaxed); };
  if (!deadline) {
    state_->cv.wait(lk, cancelled);
    return true;
  }
  return state_->cv.wait_until(lk, *deadline, cancelled);
}

CancelRegistration CancellationToken::on_cancel(Job fn) const {
  auto node = std::make_unique<CancelRegistration::JobNode>(std::move(fn));
  if (!subscribe(*node)) {
    node->on_cancel();
    return {};
  }
  return CancelRegistration(state_, node.release());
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
