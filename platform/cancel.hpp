#pragma once
// Cooperative cancellation shared between tasks. A child token is cancelled
// with its parent; callbacks run once, on the cancelling thread (or at once
// when registered on a token that is already cancelled). An exception thrown
// by a callback is swallowed. A callback is a node linked into the token:
// one that lives in its owner (CancelNode, as a wait's) costs no allocation.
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

// A callback linked into a token by its owner, who keeps it where it is
// until unsubscribed (CancellationToken::subscribe).
class CancelNode {
 public:
  CancelNode() = default;
  CancelNode(const CancelNode&) = delete;
  CancelNode& operator=(const CancelNode&) = delete;
  // On the cancelling thread, once. It must not unsubscribe itself.
  virtual void on_cancel() = 0;

 protected:
  ~CancelNode() = default;

 private:
  friend class CancellationToken;
  CancelNode* prev_ = nullptr;
  CancelNode* next_ = nullptr;
  bool linked_ = false;
};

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
  struct JobNode;
  CancelRegistration(std::shared_ptr<void> state, JobNode* node) : state_(std::move(state)), node_(node) {}
  std::shared_ptr<void> state_;
  JobNode* node_ = nullptr;
};

class CancellationToken {
 public:
  CancellationToken();  // a fresh, uncancelled token

  void cancel() const;
  bool is_cancelled() const;  // without a lock
  CancellationToken child_token() const;

  // Blocks until cancelled or the deadline passes; true when cancelled.
  bool wait(Deadline deadline = std::nullopt) const;

  // Runs fn when the token is cancelled (immediately when it already is).
  [[nodiscard]] CancelRegistration on_cancel(Job fn) const;

  // Links `node` in, to be called once the token is cancelled: false, the
  // node left out and not called, when it is cancelled already.
  bool subscribe(CancelNode& node) const;
  // Unlinks `node`, if linked. When its callback is running on another
  // thread, waits for it to end, so the node may be destroyed right after;
  // hence never while holding a lock that the callback takes.
  void unsubscribe(CancelNode& node) const;

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  friend class CancelRegistration;
  struct State;
  static void unlink(State& s, CancelNode& node);
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for d; returns false when the token was cancelled first.
bool sleep_for(std::chrono::nanoseconds d, const CancellationToken* token = nullptr);

}  // namespace zuv::platform
