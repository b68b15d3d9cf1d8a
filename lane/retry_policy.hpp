#pragma once
// How long a failed command waits before it runs again: exponential growth
// from an initial delay, capped, without jitter.
#include <chrono>
#include <cstdint>

namespace zuv_lane {

struct RetryPolicy {
  std::chrono::nanoseconds initial_delay{std::chrono::milliseconds(100)};
  std::chrono::nanoseconds max_delay{std::chrono::seconds(30)};
  double multiplier = 2.0;
  std::uint32_t max_retries = 3;  // 0 = never run again

  // attempt 1 is the first retry. Zero for attempt 0 or when max_retries is 0;
  // otherwise initial_delay (whole ms) * multiplier^(attempt-1), cut to max_delay.
  std::chrono::nanoseconds delay_for_attempt(std::uint32_t attempt) const;
};

}  // namespace zuv_lane
