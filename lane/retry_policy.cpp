#include "lane/retry_policy.hpp"

#include <cmath>
#include <limits>

#include "platform/time.hpp"

namespace zuv_lane {

std::chrono::nanoseconds RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  if (attempt == 0 || max_retries == 0) return std::chrono::nanoseconds::zero();
  double ms = static_cast<double>(zuv::platform::whole_millis(initial_delay)) *
              std::pow(multiplier, static_cast<double>(attempt - 1));
  // Saturating conversion: negative and NaN give 0.
  std::uint64_t whole = 0;
  if (ms >= 18446744073709551615.0) whole = std::numeric_limits<std::uint64_t>::max();
  else if (ms > 0) whole = static_cast<std::uint64_t>(ms);
  // Compared in milliseconds first, so a huge count cannot overflow nanoseconds.
  std::uint64_t max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(max_delay).count());
  if (whole >= max_ms) return max_delay;
  return std::chrono::milliseconds(static_cast<std::int64_t>(whole));
}

}  // namespace zuv_lane
