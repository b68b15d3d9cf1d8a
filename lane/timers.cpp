/*
 * Runs timed work on the thread inside run_until(), which sleeps until its own deadline or the
 * earliest entry, whichever comes first. at() wakes it only when a new entry becomes the earliest.
 */
#include "lane/timers.hpp"

namespace zuv_lane {

void Timers::at(Clock::time_point due, std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stopped_) return;  // fn and its captures go at return, outside the lock
  bool earliest = heap_.empty() || due < heap_.top().due;
  heap_.push({due, next_seq_++, std::move(fn)});
  lk.unlock();
  if (earliest) cv_.notify_all();
}

bool Timers::run_until(Clock::time_point until) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopped_) return false;
    auto now = Clock::now();
    if (!heap_.empty() && heap_.top().due <= now) {
      // Moving out fn leaves due and seq intact, which pop() needs to reorder the heap.
      auto fn = std::move(const_cast<Entry&>(heap_.top()).fn);
      heap_.pop();
      // Unlocked, so that fn may itself call at() or stop().
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // an entry's failure must not end the scheduler
      }
      fn = nullptr;
      lk.lock();
      continue;
    }
    if (now >= until) return true;
    auto wake = heap_.empty() ? until : std::min(until, heap_.top().due);
    cv_.wait_until(lk, wake);
  }
}

void Timers::stop() {
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(heap_);
  }
  cv_.notify_all();
}

}  // namespace zuv_lane
