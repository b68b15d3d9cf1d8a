/*
 * Decides whether an operation may proceed now, either by spending tokens that refill with time or
 * by counting recent grants. RateLimiter passes each request to whichever limiter it holds. The
 * caller supplies the clock reading, so the arithmetic depends on no hidden time source.
 */
#include "lane/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace zuv_lane {

namespace {
double seconds_of(std::chrono::nanoseconds d) {
  // Whole seconds and the remainder are converted separately, so a long duration keeps its
  // nanoseconds better than one large conversion would.
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}
}  // namespace

TokenBucketLimiter::TokenBucketLimiter(std::uint64_t capacity, std::chrono::nanoseconds period, Clock::time_point now)
    : capacity_(capacity),
      tokens_(capacity),
      refill_rate_(static_cast<double>(capacity) / seconds_of(period)),
      last_refill_(now) {}

bool TokenBucketLimiter::try_acquire(Clock::time_point now) {
  {
    std::lock_guard lk(refill_mu_);
    // A reading older than the last refill counts as no time passed.
    double elapsed = now > last_refill_ ? seconds_of(now - last_refill_) : 0.0;
    if (elapsed > 0) {
      // With capacity 10 and a period of 1 s, 250 ms give 2.5, cut to 2 whole tokens; a bucket
      // holding 9 then stops at 10.
      double added_f = elapsed * refill_rate_;
      std::uint64_t added = 0;
      // A double this large does not fit the integer, and converting it would be undefined.
      if (added_f >= 18446744073709551615.0) added = std::numeric_limits<std::uint64_t>::max();
      else if (added_f > 0) added = static_cast<std::uint64_t>(added_f);
      // Below one whole token nothing changes, so the fraction keeps accruing.
      if (added != 0) {
        // Takers decrement outside the lock, so the refill is a swap loop too.
        added = std::min(added, capacity_);
        std::uint64_t cur = tokens_.load();
        // A failed exchange reloads cur, so the capped sum is worked out again from the current
        // count.
        while (!tokens_.compare_exchange_weak(cur, std::min(capacity_, cur + added))) {
        }
        last_refill_ = now;
      }
    }
  }
  std::uint64_t cur = tokens_.load();
  // Takes a token only from a nonzero count, so competing callers cannot push it below 0.
  while (cur != 0) {
    if (tokens_.compare_exchange_weak(cur, cur - 1)) return true;
  }
  return false;
}

SlidingWindowLimiter::SlidingWindowLimiter(std::uint64_t max_requests, std::chrono::nanoseconds window)
    : max_requests_(max_requests), window_(window) {}

bool SlidingWindowLimiter::try_acquire(Clock::time_point now) {
  std::lock_guard lk(mu_);
  Clock::time_point cutoff = now - window_;
  while (!timestamps_.empty() && timestamps_.front() <= cutoff) timestamps_.pop_front();
  // A refused request leaves no time stamp and so does not lengthen the wait. With 2 per second
  // and grants at 0.0 and 0.4 s, 0.9 s is refused, while at 1.0 s the first grant has expired and
  // the request passes. A maximum of 0 refuses everything.
  if (timestamps_.size() >= max_requests_) return false;
  timestamps_.push_back(now);
  return true;
}

RateLimiter RateLimiter::token_bucket(std::uint64_t capacity, std::chrono::nanoseconds period) {
  return RateLimiter(std::make_unique<TokenBucketLimiter>(capacity, period, Clock::now()));
}

RateLimiter RateLimiter::sliding_window(std::uint64_t max_requests, std::chrono::nanoseconds window) {
  return RateLimiter(std::make_unique<SlidingWindowLimiter>(max_requests, window));
}

bool RateLimiter::try_acquire_at(Clock::time_point now) const {
  return std::visit([now](const auto& l) { return l->try_acquire(now); }, kind_);
}

const TokenBucketLimiter* RateLimiter::bucket() const {
  auto* p = std::get_if<std::unique_ptr<TokenBucketLimiter>>(&kind_);
  return p ? p->get() : nullptr;
}

}  // namespace zuv_lane
