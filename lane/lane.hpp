#pragma once
// One named lane of the command queue: a FIFO of waiting commands with its
// settings (concurrency limit, time limit, retries, pressure threshold) and its
// optional rate limiter, priority booster and store. The queue drives it;
// callers only build lanes and read their status.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lane/command.hpp"
#include "lane/priority_boost.hpp"
#include "lane/rate_limiter.hpp"
#include "lane/retry_policy.hpp"
#include "platform/channel.hpp"
#include "platform/time.hpp"

namespace zuv_lane {

class Storage;

struct RateLimit {
  std::uint64_t capacity = 0;
  std::chrono::nanoseconds period{0};
};

struct LaneConfig {
  std::size_t min_concurrency = 1;  // reported, not enforced
  std::size_t max_concurrency = 1;
  std::optional<std::chrono::nanoseconds> timeout;  // per run of one command
  RetryPolicy retry_policy;
  std::optional<std::size_t> pressure_threshold;  // waiting commands that make pressure
  std::optional<boost::PriorityBoostConfig> priority_boost;
  std::optional<RateLimit> rate_limit;  // a token bucket

  LaneConfig with_priority_boost(boost::PriorityBoostConfig boost) && {
    priority_boost = std::move(boost);
    return std::move(*this);
  }
};

struct LaneStats {
  std::size_t pending = 0;
  std::size_t active = 0;
  std::size_t min_concurrency = 0;
  std::size_t max_concurrency = 0;
  bool operator==(const LaneStats&) const = default;
};

// One queued command. Move-only: it owns where its outcome goes.
struct CommandWrapper {
  ResultSink result_sender;
  std::string id;
  std::string lane_id;
  std::string command_type;
  RetryPolicy retry_policy;
  std::optional<std::chrono::nanoseconds> timeout;
  std::shared_ptr<Command> command;
  zuv::platform::SystemTime created_at{};  // submission; kept across retries
  std::uint32_t attempts = 0;              // failed runs so far
};

class Lane {
 public:
  // Throws LaneError::ConfigError "Configuration error: max_concurrency must
  // be at least 1" for a limit of 0.
  static std::shared_ptr<Lane> create(std::string id, LaneConfig config, std::uint8_t priority,
                                      std::shared_ptr<Storage> storage = nullptr);

  const std::string& id() const { return id_; }
  LaneStats status() const;

  Lane(std::string id, LaneConfig config, std::uint8_t priority, std::shared_ptr<Storage> storage);

 private:
  friend class CommandQueue;
  friend struct CommandRun;

  struct Settings {
    RetryPolicy retry_policy;
    std::optional<std::chrono::nanoseconds> timeout;
  };
  enum class Pressure { None, Began, Ended };

  Settings settings() const;
  void push_back(CommandWrapper w);
  Pressure check_pressure();
  // The base priority, lowered by the booster for the front command.
  std::uint8_t effective_priority() const;
  // The front command when a slot is free and the rate limiter (if any)
  // grants a permit; counts it as active. A permit is taken only for a
  // command that then starts. Called by the scheduler alone, which is the
  // only one that takes commands, so a command seen here is still there
  // once the permit is granted.
  std::optional<CommandWrapper> try_dequeue();
  void mark_completed();

  const std::string id_;
  mutable std::mutex mu_;
  LaneConfig config_;
  std::deque<CommandWrapper> pending_;
  std::size_t active_ = 0;
  bool under_pressure_ = false;
  std::uint8_t priority_;
  const std::optional<RateLimiter> rate_limiter_;
  const std::optional<PriorityBooster> priority_booster_;
  const std::shared_ptr<Storage> storage_;
};

}  // namespace zuv_lane
