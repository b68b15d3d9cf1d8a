/*
 * Holds one lane's waiting commands and its count of running ones, both guarded by mu_. A
 * scheduler tick calls check_pressure, effective_priority and then try_dequeue; a started command
 * keeps its slot until mark_completed. A retry returns through push_back.
 */
#include "lane/lane.hpp"

namespace zuv_lane {

namespace {
std::optional<RateLimiter> limiter_for(const LaneConfig& c) {
  if (!c.rate_limit) return std::nullopt;
  return RateLimiter::token_bucket(c.rate_limit->capacity, c.rate_limit->period);
}
std::optional<PriorityBooster> booster_for(const LaneConfig& c) {
  if (!c.priority_boost) return std::nullopt;
  return PriorityBooster(*c.priority_boost);
}
}  // namespace

// The limiter and booster are built from config_, not from the moved-from parameter, so config_
// must be declared before them in the class.
Lane::Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage)
    : id_(std::move(id)),
      config_(std::move(config)),
      priority_(priority),
      rate_limiter_(limiter_for(config_)),
      priority_booster_(booster_for(config_)),
      storage_(std::move(storage)) {
  // A lane that may run nothing would keep its commands waiting for ever.
  if (config_.max_concurrency == 0) throw LaneError::config_error("max_concurrency must be at least 1");
}

std::shared_ptr<Lane> Lane::create(std::string id, LaneConfig config, std::uint8_t priority,
                                   std::shared_ptr<Storage> storage) {
  return std::make_shared<Lane>(std::move(id), std::move(config), priority, std::move(storage));
}

LaneStats Lane::status() const {
  std::lock_guard lk(mu_);
  return {pending_.size(), active_, config_.min_concurrency, config_.max_concurrency};
}

Lane::Settings Lane::settings() const {
  std::lock_guard lk(mu_);
  return {config_.retry_policy, config_.timeout};
}

void Lane::push_back(CommandWrapper w) {
  std::lock_guard lk(mu_);
  pending_.push_back(std::move(w));
}

Lane::Pressure Lane::check_pressure() {
  std::lock_guard lk(mu_);
  if (!config_.pressure_threshold) return Pressure::None;
  std::size_t n = pending_.size();
  // One report per episode: it ends only when the lane is empty again.
  if (n >= *config_.pressure_threshold && !under_pressure_) {
    // With a threshold of 3, Began comes at 3 waiting, a fall to 2 and back reports nothing, and
    // Ended comes at 0.
    under_pressure_ = true;
    return Pressure::Began;
  }
  if (n == 0 && under_pressure_) {
    under_pressure_ = false;
    return Pressure::Ended;
  }
  return Pressure::None;
}

std::uint8_t Lane::effective_priority() const {
  std::lock_guard lk(mu_);
  // Only the front command's created_at counts towards the boost; an empty lane keeps its base
  // priority.
  if (priority_booster_ && !pending_.empty())
    return priority_booster_->calculate_priority(priority_, pending_.front().created_at);
  return priority_;
}

std::optional<CommandWrapper> Lane::try_dequeue() {
  // Reads guarded state, so call it only with mu_ held.
  auto startable = [&] { return active_ < config_.max_concurrency && !pending_.empty(); };
  if (rate_limiter_) {
    // The limiter is asked without the state lock held: one lock at a time.
    {
      std::lock_guard lk(mu_);
      if (!startable()) return std::nullopt;
    }
    // Asked only once a command could start, so an empty or full lane doesn't use up the rate
    // allowance.
    if (!rate_limiter_->try_acquire()) return std::nullopt;
  }
  std::lock_guard lk(mu_);
  // Checked again because mu_ was free meanwhile: a shutdown may have emptied the lane, and
  // front() needs an element.
  if (!startable()) return std::nullopt;
  // Counted under the same lock as the removal, so concurrent callers can't exceed
  // max_concurrency.
  ++active_;
  CommandWrapper w = std::move(pending_.front());
  pending_.pop_front();
  return w;
}

void Lane::mark_completed() {
  std::lock_guard lk(mu_);
  // An unmatched call leaves the count at 0.
  if (active_ > 0) --active_;
}

}  // namespace zuv_lane
