#pragma once
// The process-wide timer: one thread ("zuv-code-timer") and a deadline heap
// run every delayed and periodic callback, so no task holds a pooled thread
// only to wait for time. Callbacks run on that thread one at a time and must
// be short (check a flag, post to a channel, spawn() the real work); one that
// blocks delays every other timer. An exception from a callback is swallowed.
// Touches nothing but its own thread and state.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/cancel.hpp"
#include "platform/unique_function.hpp"

namespace zuv::platform {

namespace detail {
struct TimerEntry;
}

// Owns one registration; dropping it cancels, like cancel(). Move-only.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& o) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  // No further run starts. A run in progress on the timer thread is waited
  // for, so the callback's captures are gone once this returns; called on the
  // timer thread itself (from inside a callback) it does not wait, and the
  // callback's captures go when that run ends. Hence never cancel while
  // holding a lock that the callback takes.
  void cancel();
  // Lets the registration go on without a handle: a periodic one then runs
  // until its callback returns false, for the life of the process otherwise.
  void detach() { entry_.reset(); }
  // Still due to run (neither cancelled nor finished).
  bool active() const;

 private:
  friend class Timer;
  explicit TimerHandle(std::shared_ptr<detail::TimerEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

class Timer {
 public:
  // Started on first call, never shut down.
  static Timer& get();

  // Runs fn once at `when` (at once when that has passed).
  [[nodiscard]] TimerHandle at(Clock::time_point when, Job fn);
  [[nodiscard]] TimerHandle after(std::chrono::nanoseconds delay, Job fn) {
    return at(Clock::now() + delay, std::move(fn));
  }
  // Runs fn at `first`, then every `period` (at least a millisecond) for as
  // long as it returns true. Missed ticks are skipped: a late run is followed
  // by the next one a period later. Deadlines beyond the clock's range mean
  // "never again".
  [[nodiscard]] TimerHandle every(std::chrono::nanoseconds period, UniqueFunction<bool()> fn,
                                  Clock::time_point first = Clock::now());

  // Registrations still due to run.
  std::size_t pending() const;

 private:
  Timer();
  struct Impl;
  TimerHandle add(Clock::time_point when, std::chrono::nanoseconds period, UniqueFunction<bool()> fn);
  Impl* impl_;
  friend class TimerHandle;
};

}  // namespace zuv::platform
