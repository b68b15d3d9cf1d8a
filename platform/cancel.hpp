#pragma once
// Cooperative cancellation shared between tasks. A child token is cancelled
// with its parent; callbacks run once, on the cancelling thread (or at once
// when registered on a token that is already cancelled). An exception thrown
// by a callback is swallowed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/unique_function.hpp"

namespace zuv::platform {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline Deadline deadline_after(std::chrono::nanoseconds d) { return Clock::now() + d; }
// Now plus `ms` milliseconds; a time-out too large for the clock means no limit.
Deadline deadline_in_ms(std::uint64_t ms);

class CancellationToken;

// Deregisters its callback when destroyed (or on reset()). When the callback
// is running on another thread at that moment, the deregistration waits for it
// to finish, so its captures may be destroyed right after; hence never drop a
// registration while holding a lock that its callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancellationToken;
  struct State;
  CancelRegistration(std::shared_ptr<void> state, unsigned long id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  unsigned long id_ = 0;
};

class CancellationToken {
 public:
  CancellationToken();  // a fresh, uncancelled token

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child_token() const;

  // Blocks until cancelled or the deadline passes; true when cancelled.
  bool wait(Deadline deadline = std::nullopt) const;

  // Runs fn when the token is cancelled (immediately when it already is).
  [[nodiscard]] CancelRegistration on_cancel(Job fn) const;

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  friend class CancelRegistration;
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for d; returns false when the token was cancelled first.
bool sleep_for(std::chrono::nanoseconds d, const CancellationToken* token = nullptr);

}  // namespace zuv::platform
