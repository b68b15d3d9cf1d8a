#pragma once
// Deadline-driven raising of a waiting command's urgency. Priorities are
// unsigned 8-bit numbers; the smaller is served first, 0 first of all.
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/time.hpp"

namespace zuv_lane::boost {

struct BoostStep {
  std::chrono::nanoseconds threshold;  // applies once at most this much time is left
  std::uint8_t boost;
};

struct PriorityBoostConfig {
  std::vector<BoostStep> boosts;  // largest threshold first
  std::chrono::nanoseconds deadline{0};  // counted from the command's creation
  bool enabled = false;

  // Boosts 1, 2, 3, 4 once 75, 50, 25 and 10 per cent of the deadline remain.
  static PriorityBoostConfig standard(std::chrono::nanoseconds deadline);
  // One more step; steps stay sorted by threshold, largest first, ties in insertion order.
  PriorityBoostConfig with_boost(std::chrono::nanoseconds threshold, std::uint8_t boost) &&;
};

}  // namespace zuv_lane::boost

namespace zuv_lane {

class PriorityBooster {
 public:
  explicit PriorityBooster(boost::PriorityBoostConfig config) : config_(std::move(config)) {}

  // base lowered by the step that covers the time left before the deadline;
  // 0 once the deadline has passed; base unchanged when disabled or when the
  // deadline lies beyond the range of time stamps.
  std::uint8_t calculate_priority(std::uint8_t base, zuv::platform::SystemTime created_at) const {
    return calculate_priority_at(base, created_at, zuv::platform::now_utc());
  }
  std::uint8_t calculate_priority_at(std::uint8_t base, zuv::platform::SystemTime created_at,
                                     zuv::platform::SystemTime now) const;

  const boost::PriorityBoostConfig& config() const { return config_; }

 private:
  boost::PriorityBoostConfig config_;
};

}  // namespace zuv_lane
