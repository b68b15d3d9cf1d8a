#pragma once
// The lane-queue settings: the configuration file's `queue` entry, a stored
// session's `queue_config` and a sub-agent's lane settings. Keys are lower
// camel case, except inside LaneHandlerConfig.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/json/fwd.hpp"
#include "queue.hpp"

namespace zuv::queue {

// Who runs a lane's commands. JSON and text form: "Internal", "External", "Hybrid".
enum class TaskHandlerMode { Internal, External, Hybrid };
const json::EnumNames<TaskHandlerMode>& json_enum_names(const TaskHandlerMode*);

struct LaneHandlerConfig {
  TaskHandlerMode mode = TaskHandlerMode::Internal;  // key "mode", required
  std::uint64_t timeout_ms = 0;                       // key "timeout_ms", required
  bool operator==(const LaneHandlerConfig&) const = default;
};

struct RetryPolicyConfig {
  std::string strategy;  // required
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 100;
  std::optional<std::uint64_t> fixed_delay_ms;
  bool operator==(const RetryPolicyConfig&) const = default;
};

struct RateLimitConfig {
  std::string limit_type;  // required
  std::optional<std::uint64_t> max_operations;
  bool operator==(const RateLimitConfig&) const = default;
};

struct PriorityBoostConfig {
  std::string strategy;  // required
  std::optional<std::uint64_t> deadline_ms;
  bool operator==(const PriorityBoostConfig&) const = default;
};

// Default construction gives the settings built in code (2, 4, 2 and 1
// commands at a time); reading JSON that leaves the four limits out gives
// 4, 12, 4 and 2. Every writer writes all sixteen keys (unset as null).
struct SessionQueueConfig {
  std::uint64_t control_max_concurrency = 2;
  std::uint64_t query_max_concurrency = 4;
  std::uint64_t execute_max_concurrency = 2;
  std::uint64_t generate_max_concurrency = 1;
  std::map<SessionLane, LaneHandlerConfig> lane_handlers;
  bool enable_dlq = false;
  std::optional<std::uint64_t> dlq_max_size;
  bool enable_metrics = false;
  bool enable_alerts = false;
  std::optional<std::uint64_t> default_timeout_ms;
  std::optional<std::filesystem::path> storage_path;  // writing a non-UTF-8 path fails
  std::optional<RetryPolicyConfig> retry_policy;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<PriorityBoostConfig> priority_boost;
  std::optional<std::uint64_t> pressure_threshold;
  std::map<SessionLane, std::uint64_t> lane_timeouts;  // milliseconds per lane

  bool operator==(const SessionQueueConfig&) const = default;
};

const json::Schema<LaneHandlerConfig>& json_schema(const LaneHandlerConfig*);
const json::Schema<RetryPolicyConfig>& json_schema(const RetryPolicyConfig*);
const json::Schema<RateLimitConfig>& json_schema(const RateLimitConfig*);
const json::Schema<PriorityBoostConfig>& json_schema(const PriorityBoostConfig*);
const json::Schema<SessionQueueConfig>& json_schema(const SessionQueueConfig*);

}  // namespace zuv::queue
