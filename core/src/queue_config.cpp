/*
 * Describes how the lane-queue settings map to JSON, with one name table for the handler mode and
 * one schema per settings struct. The schema of SessionQueueConfig sits on top and reaches the
 * other structs through the types of its members. Each table or schema is built on the first call
 * and kept in a function-local static, so callers may hold on to the returned reference.
 */
#include "queue_config.hpp"

#include "platform/json/json.hpp"

namespace zuv::queue {

// The pointer parameter is there only to pick the overload by type; its value is not read, so
// callers may pass null.
const json::EnumNames<TaskHandlerMode>& json_enum_names(const TaskHandlerMode*) {
  static const json::EnumNames<TaskHandlerMode> names{{{TaskHandlerMode::Internal, "Internal"},
                                                       {TaskHandlerMode::External, "External"},
                                                       {TaskHandlerMode::Hybrid, "Hybrid"}}};
  return names;
}

const json::Schema<LaneHandlerConfig>& json_schema(const LaneHandlerConfig*) {
  // Both keys are required, so the struct's own initializers, Internal and 0, do not stand in for
  // a key missing from the JSON.
  static const auto s = json::Record<LaneHandlerConfig>("LaneHandlerConfig")
                            .field("mode", &LaneHandlerConfig::mode, json::required)
                            .field("timeout_ms", &LaneHandlerConfig::timeout_ms, json::required);
  return s;
}

const json::Schema<RetryPolicyConfig>& json_schema(const RetryPolicyConfig*) {
  using R = RetryPolicyConfig;
  // Only strategy must be present. An unset fixed_delay_ms stays distinct from a delay of 0,
  // because the member is an optional.
  static const auto s = json::Record<R>("RetryPolicyConfig")
                            .field("strategy", &R::strategy, json::required)
                            .field("maxRetries", &R::max_retries)
                            .field("initialDelayMs", &R::initial_delay_ms)
                            .field("fixedDelayMs", &R::fixed_delay_ms);
  return s;
}

const json::Schema<RateLimitConfig>& json_schema(const RateLimitConfig*) {
  // An unset max_operations means no number was given, which is not the same as a limit of 0.
  static const auto s = json::Record<RateLimitConfig>("RateLimitConfig")
                            .field("limitType", &RateLimitConfig::limit_type, json::required)
                            .field("maxOperations", &RateLimitConfig::max_operations);
  return s;
}

const json::Schema<PriorityBoostConfig>& json_schema(const PriorityBoostConfig*) {
  static const auto s = json::Record<PriorityBoostConfig>("PriorityBoostConfig")
                            .field("strategy", &PriorityBoostConfig::strategy, json::required)
                            .field("deadlineMs", &PriorityBoostConfig::deadline_ms);
  return s;
}

const json::Schema<SessionQueueConfig>& json_schema(const SessionQueueConfig*) {
  using Q = SessionQueueConfig;
  // No key is required here. A new setting needs both a struct member and a field line; with the
  // member alone, operator== would compare it but JSON would neither carry nor restore it.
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
                              // Starts from a default-constructed value so that the other twelve
                              // members keep their initializers, then replaces the four limits. An
                              // empty object therefore reads as 4, 12, 4 and 2, while
                              // SessionQueueConfig{} in code holds 2, 4, 2 and 1.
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
