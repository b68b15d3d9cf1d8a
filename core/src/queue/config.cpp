/*
 * Holds the behaviour behind the lane-queue records: the check on lane limits, the time left to an
 * external task, and the JSON schemas for settings, tasks and statistics. Each schema is built on
 * first use as a function-local static and then returned by reference, so later calls share one
 * object. The pointer parameters are never read and only select the overload. The key strings are
 * the stored form, so renaming one changes which files and messages can be read.
 */
#include "queue/config.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/json/json.hpp"

namespace zuv::queue {

// The limits are unsigned, so 0 is the only value below 1. They are tested in the order listed:
// with both the control and the query limit at 0, the error names controlMaxConcurrency.
void check_lane_limits(const SessionQueueConfig& config) {
  const std::pair<const char*, std::uint64_t> limits[] = {{"controlMaxConcurrency", config.control_max_concurrency},
                                                          {"queryMaxConcurrency", config.query_max_concurrency},
                                                          {"executeMaxConcurrency", config.execute_max_concurrency},
                                                          {"generateMaxConcurrency", config.generate_max_concurrency}};
  for (const auto& [key, limit] : limits)
    if (limit == 0) throw CodeError::config(fmt::format("{} must be at least 1", key));
}

// Each mode needs a row here; a mode added to the enum without one has no name to be written or
// read by.
const json::EnumNames<TaskHandlerMode>& json_enum_names(const TaskHandlerMode*) {
  static const json::EnumNames<TaskHandlerMode> names{{{TaskHandlerMode::Internal, "Internal"},
                                                       {TaskHandlerMode::External, "External"},
                                                       {TaskHandlerMode::Hybrid, "Hybrid"}}};
  return names;
}

// With a timeout of 5000, 1200 ms after creation this gives 3800, and from 5000 ms on it gives 0.
std::uint64_t ExternalTask::remaining_ms() const {
  if (!created_at) return timeout_ms;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - *created_at).count();
  // Covers a creation time in the future as well as one less than a millisecond ago. It also keeps
  // a negative count from turning into a huge number in the unsigned cast below.
  if (elapsed <= 0) return timeout_ms;
  // Compares before subtracting, since the unsigned difference would wrap round once the task is
  // overdue.
  return static_cast<std::uint64_t>(elapsed) >= timeout_ms ? 0 : timeout_ms - static_cast<std::uint64_t>(elapsed);
}

// created_at is left out, so a task read from JSON has it unset and remaining_ms() returns the
// full timeout_ms until someone sets it.
const json::Schema<ExternalTask>& json_schema(const ExternalTask*) {
  using T = ExternalTask;
  static const auto s = json::Record<T>("ExternalTask")
                            .field("task_id", &T::task_id, json::required)
                            .field("session_id", &T::session_id, json::required)
                            .field("lane", &T::lane, json::required)
                            .field("command_type", &T::command_type, json::required)
                            .field("payload", &T::payload, json::required)
                            .field("timeout_ms", &T::timeout_ms, json::required);
  return s;
}

// Every key is required, so a status with one missing is refused rather than filled from the
// member defaults.
const json::Schema<LaneStatus>& json_schema(const LaneStatus*) {
  using T = LaneStatus;
  static const auto s = json::Record<T>("LaneStatus")
                            .field("lane", &T::lane, json::required)
                            .field("pending", &T::pending, json::required)
                            .field("active", &T::active, json::required)
                            .field("max_concurrency", &T::max_concurrency, json::required)
                            .field("handler_mode", &T::handler_mode, json::required);
  return s;
}

// The entries of `lanes` are LaneStatus records, so a change to that schema also changes this
// one's JSON.
const json::Schema<SessionQueueStats>& json_schema(const SessionQueueStats*) {
  using T = SessionQueueStats;
  static const auto s = json::Record<T>("SessionQueueStats")
                            .field("total_pending", &T::total_pending, json::required)
                            .field("total_active", &T::total_active, json::required)
                            .field("external_pending", &T::external_pending, json::required)
                            .field("lanes", &T::lanes, json::required);
  return s;
}

// These keys are in snake case, unlike those of the settings that contain this record. Both must
// be present: a handler entry giving only a mode is not accepted.
const json::Schema<LaneHandlerConfig>& json_schema(const LaneHandlerConfig*) {
  static const auto s = json::Record<LaneHandlerConfig>("LaneHandlerConfig")
                            .field("mode", &LaneHandlerConfig::mode, json::required)
                            .field("timeout_ms", &LaneHandlerConfig::timeout_ms, json::required);
  return s;
}

// Only the strategy must be given. The delays are plain millisecond counts, and nothing here ties
// a strategy to the delay it needs.
const json::Schema<RetryPolicyConfig>& json_schema(const RetryPolicyConfig*) {
  using R = RetryPolicyConfig;
  static const auto s = json::Record<R>("RetryPolicyConfig")
                            .field("strategy", &R::strategy, json::required)
                            .field("maxRetries", &R::max_retries)
                            .field("initialDelayMs", &R::initial_delay_ms)
                            .field("fixedDelayMs", &R::fixed_delay_ms);
  return s;
}

// maxOperations may be left out, so code that applies the limit has to handle an unset count.
const json::Schema<RateLimitConfig>& json_schema(const RateLimitConfig*) {
  static const auto s = json::Record<RateLimitConfig>("RateLimitConfig")
                            .field("limitType", &RateLimitConfig::limit_type, json::required)
                            .field("maxOperations", &RateLimitConfig::max_operations);
  return s;
}

// As with the rate limit, the strategy alone is enough to read, and deadlineMs may stay unset.
const json::Schema<PriorityBoostConfig>& json_schema(const PriorityBoostConfig*) {
  static const auto s = json::Record<PriorityBoostConfig>("PriorityBoostConfig")
                            .field("strategy", &PriorityBoostConfig::strategy, json::required)
                            .field("deadlineMs", &PriorityBoostConfig::deadline_ms);
  return s;
}

// No key is required, so an empty object reads as a full configuration. The nested handler, retry,
// rate and boost records still apply their own required keys when present.
const json::Schema<SessionQueueConfig>& json_schema(const SessionQueueConfig*) {
  using Q = SessionQueueConfig;
  static const auto s = json::Record<Q>("SessionQueueConfig")
                            .field("controlMaxConcurrency", &Q::control_max_concurrency)
                            .field("queryMaxConcurrency", &Q::query_max_concurrency)
                            .field("executeMaxConcurrency", &Q::execute_max_concurrency)
                            .field("generateMaxConcurrency", &Q::generate_max_concurrency)
                            .field("laneHandlers", &Q::lane_handlers)
                            .field("enableDlq", &Q::enable_dlq)
                            .field("dlqMaxSize", &Q::dlq_max_size)
                            .field("enableMetrics", &Q::enable_metrics)
                            .field("enableAlerts", &Q::enable_alerts)
                            .field("defaultTimeoutMs", &Q::default_timeout_ms)
                            .field("storagePath", &Q::storage_path)
                            .field("retryPolicy", &Q::retry_policy)
                            .field("rateLimit", &Q::rate_limit)
                            .field("priorityBoost", &Q::priority_boost)
                            .field("pressureThreshold", &Q::pressure_threshold)
                            .field("laneTimeouts", &Q::lane_timeouts)
                            .when_absent([] {
                              // These limits replace the member initialisers only for JSON that
                              // omits them: a missing queryMaxConcurrency reads as 12, while
                              // SessionQueueConfig{} built in code has 4. The remaining fields
                              // keep their initialisers, so a change to a default limit has to
                              // consider both places.
                              Q q;
                              q.control_max_concurrency = 4;
                              q.query_max_concurrency = 12;
                              q.execute_max_concurrency = 4;
                              q.generate_max_concurrency = 2;
                              return q;
                            });
  return s;
}

}  // namespace zuv::queue
