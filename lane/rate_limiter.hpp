#pragma once
// Limits on how fast commands may leave a lane. A limiter has one owner, its
// lane, and moves rather than copies. try_acquire never waits for a permit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/cancel.hpp"

namespace zuv_lane {

using zuv::platform::Clock;

// Starts full; whole tokens are added as time passes, at capacity / period.
class TokenBucketLimiter {
 public:
  TokenBucketLimiter(std::uint64_t capacity, std::chrono::nanoseconds period, Clock::time_point now);
  bool try_acquire(Clock::time_point now);
  std::uint64_t capacity() const { return capacity_; }
  double refill_rate() const { return refill_rate_; }
  std::uint64_t tokens() const { return tokens_.load(); }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> tokens_;
  const double refill_rate_;  // tokens per second
  std::mutex refill_mu_;
  Clock::time_point last_refill_;
};

// At most max_requests acquisitions within any trailing window.
class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(std::uint64_t max_requests, std::chrono::nanoseconds window);
  bool try_acquire(Clock::time_point now);

 private:
  const std::uint64_t max_requests_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::deque<Clock::time_point> timestamps_;  // oldest first
};

class RateLimiter {
 public:
  static RateLimiter token_bucket(std::uint64_t capacity, std::chrono::nanoseconds period);
  static RateLimiter sliding_window(std::uint64_t max_requests, std::chrono::nanoseconds window);

  // True when one operation may proceed now.
  bool try_acquire() const { return try_acquire_at(Clock::now()); }
  // The same, with the clock reading given (for exact tests of the arithmetic).
  bool try_acquire_at(Clock::time_point now) const;

  // The bucket, when this is a token bucket.
  const TokenBucketLimiter* bucket() const;

 private:
  // Boxed: the limiters hold locks, which do not move.
  using Kind = std::variant<std::unique_ptr<TokenBucketLimiter>, std::unique_ptr<SlidingWindowLimiter>>;
  explicit RateLimiter(Kind k) : kind_(std::move(k)) {}
  Kind kind_;
};

}  // namespace zuv_lane
