#pragma once
// The lane-queue settings (the configuration file's `queue` entry, a stored
// session's `queue_config` and a sub-agent's lane settings; keys are lower
// camel case, except inside LaneHandlerConfig), and the records that the
// session lane queue, its callers and external handlers share: the unit of
// work, external tasks and their results, and queue statistics.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/json/fwd.hpp"
#include "queue/queue.hpp"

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

// A lane limit of 0 would leave that lane's commands waiting for ever.
// Throws CodeError (Config) "{key} must be at least 1", naming the first such
// limit by its JSON key.
void check_lane_limits(const SessionQueueConfig& config);

// A unit of work put on a session lane, awaited on the runtime's workers as a
// lane command is (zuv_lane::Command::execute): work that blocks by nature
// hands itself to the blocking pool. It may run more than once (retries);
// `cancel` outlives the await and fires when the lane's time limit passes.
// Failure: throws; the exception's message is the command's error text. A
// zuv_lane::LaneError passes as it is, so a command can refuse for good
// (LaneError::command_refused: no retries).
class SessionCommand {
 public:
  virtual ~SessionCommand() = default;
  virtual platform::Async<Value> execute(const platform::CancellationToken& cancel) = 0;
  virtual std::string command_type() const = 0;
  // What an external handler receives; an empty object unless replaced.
  virtual Value payload() const { return Value::object(); }
};

// A queued command's failure. `ran` is false when the queue never ran the
// command (the lane refused it, or dropped it unanswered), so a caller that
// has another way to do the work may still take it. `kind` is the failure's
// kind; Remote for a text from outside (an external handler's answer).
struct CommandFailure {
  std::string message;
  bool ran = true;
  ErrorKind kind = ErrorKind::Remote;
};
// A command's final outcome: its value or its failure.
using CommandOutcome = std::variant<Value, CommandFailure>;

// A command handed to a handler outside the process.
struct ExternalTask {
  std::string task_id;
  std::string session_id;
  SessionLane lane = SessionLane::Execute;
  std::string command_type;
  Value payload;
  std::uint64_t timeout_ms = 0;
  std::optional<platform::Clock::time_point> created_at;  // not part of the JSON form

  // timeout_ms less the whole milliseconds since created_at, never below 0;
  // timeout_ms when created_at is unset.
  std::uint64_t remaining_ms() const;
};

// The answer of an external handler: `result` counts when `success` is true,
// `error` (or "External task failed") when it is false.
struct ExternalTaskResult {
  bool success = false;
  Value result;
  std::optional<std::string> error;
};

struct LaneStatus {
  SessionLane lane = SessionLane::Control;
  std::uint64_t pending = 0;
  std::uint64_t active = 0;
  std::uint64_t max_concurrency = 0;
  TaskHandlerMode handler_mode = TaskHandlerMode::Internal;
};

struct SessionQueueStats {
  std::uint64_t total_pending = 0;
  std::uint64_t total_active = 0;
  std::uint64_t external_pending = 0;
  std::map<std::string, LaneStatus> lanes;  // keyed "Control", "Query", "Execute", "Generate"
};

const json::Schema<ExternalTask>& json_schema(const ExternalTask*);
const json::Schema<LaneStatus>& json_schema(const LaneStatus*);
const json::Schema<SessionQueueStats>& json_schema(const SessionQueueStats*);

const json::Schema<LaneHandlerConfig>& json_schema(const LaneHandlerConfig*);
const json::Schema<RetryPolicyConfig>& json_schema(const RetryPolicyConfig*);
const json::Schema<RateLimitConfig>& json_schema(const RateLimitConfig*);
const json::Schema<PriorityBoostConfig>& json_schema(const PriorityBoostConfig*);
const json::Schema<SessionQueueConfig>& json_schema(const SessionQueueConfig*);

}  // namespace zuv::queue
