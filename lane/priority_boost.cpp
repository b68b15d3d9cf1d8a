/*
 * Builds the table of boost steps and applies it to a command's base priority. with_boost keeps
 * the table sorted, and calculate_priority_at depends on that order when it picks a step from the
 * time left.
 */
#include "lane/priority_boost.hpp"

#include <algorithm>
#include <limits>

namespace zuv_lane::boost {

namespace {
std::chrono::nanoseconds share_of(std::chrono::nanoseconds d, double fraction) {
  double secs = static_cast<double>(d.count()) / 1e9 * fraction;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}
}  // namespace

PriorityBoostConfig PriorityBoostConfig::standard(std::chrono::nanoseconds deadline) {
  PriorityBoostConfig c;
  c.enabled = true;
  c.deadline = deadline;
  // with_boost works only on an rvalue, hence the move that starts the chain.
  return std::move(c)
      .with_boost(share_of(deadline, 0.75), 1)
      .with_boost(share_of(deadline, 0.5), 2)
      .with_boost(share_of(deadline, 0.25), 3)
      .with_boost(share_of(deadline, 0.1), 4);
}

PriorityBoostConfig PriorityBoostConfig::with_boost(std::chrono::nanoseconds threshold, std::uint8_t boost) && {
  boosts.push_back({threshold, boost});
  std::stable_sort(boosts.begin(), boosts.end(),
                   [](const BoostStep& a, const BoostStep& b) { return a.threshold > b.threshold; });
  return std::move(*this);
}

}  // namespace zuv_lane::boost

namespace zuv_lane {

std::uint8_t PriorityBooster::calculate_priority_at(std::uint8_t base, zuv::platform::SystemTime created_at,
                                                    zuv::platform::SystemTime now) const {
  if (!config_.enabled) return base;
  std::int64_t created = created_at.time_since_epoch().count();
  std::int64_t deadline_time = 0;
  // A sum outside 64 bits would be undefined for signed numbers, so it is caught and the base is
  // kept.
  if (__builtin_add_overflow(created, config_.deadline.count(), &deadline_time)) return base;
  std::int64_t remaining_ns = 0;
  if (__builtin_sub_overflow(deadline_time, now.time_since_epoch().count(), &remaining_ns)) return base;
  if (remaining_ns <= 0) return 0;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(remaining_ns));
  std::uint8_t boost = 0;
  // Thresholds fall along the list, so the last match is the tightest. With standard(100 s) and 20
  // s left, 75, 50 and 25 s match and the boost is 3: base 5 becomes 2.
  for (const auto& step : config_.boosts)
    if (step.threshold >= remaining) boost = step.boost;
  // Stops at 0, since an unsigned subtraction below it would wrap to a late priority.
  return boost >= base ? 0 : static_cast<std::uint8_t>(base - boost);
}

}  // namespace zuv_lane
