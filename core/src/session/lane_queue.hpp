#pragma once
// The priority command queue of one session: four lanes (Control, Query,
// Execute, Generate) of the lane library with fixed priorities, limits and
// retries, per-lane handler modes (run in the process, hand out as external
// tasks, or both), the external tasks that wait for an answer, and the
// queue's statistics, dead letters and metrics. It sends external-task events
// on the session's agent-event broadcast and nothing else; the lane library's
// own events stay inside. Touches the store directory of its settings, if any.
//
// Locks: the waiting external tasks before the lane handler settings; none is
// held while a command runs or a result is awaited.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "lane/dead_letter.hpp"
#include "lane/metrics.hpp"
#include "platform/channel.hpp"
#include "queue/config.hpp"
#include "tools/tools.hpp"

namespace zuv_lane {
class QueueManager;
}

namespace zuv::session_lane_queue {

// The lane library's id of a session lane: "control", "query", "skill", "prompt".
const char* lane_id(queue::SessionLane lane);

// An external task that waits, and where its answer goes.
struct PendingExternalTask {
  queue::ExternalTask task;
  platform::OneshotSender<queue::CommandOutcome> result_tx;
};

class SessionLaneQueue final : public agent::CommandLanes, public std::enable_shared_from_this<SessionLaneQueue> {
 public:
  // Builds the four lanes from `config`; retryPolicy, rateLimit,
  // priorityBoost, pressureThreshold and laneTimeouts are not read. Throws
  // CodeError (Config) for a lane limit of 0 (queue::check_lane_limits) and
  // zuv_lane::LaneError when the store directory cannot be created.
  static std::shared_ptr<SessionLaneQueue> create(std::string session_id, const queue::SessionQueueConfig& config,
                                                  tools::AgentEventSender event_tx);
  ~SessionLaneQueue() override;

  // Starts the scheduler; called once.
  void start();

  // Queues the command and returns the receiver of its outcome at once; the
  // command ids are "{session id}-{n}" from 1. Never throws: a refusal arrives
  // through the receiver with `ran` false.
  platform::OneshotReceiver<queue::CommandOutcome> submit(queue::SessionLane lane,
                                                          std::unique_ptr<queue::SessionCommand> command);
  platform::OneshotReceiver<queue::CommandOutcome> submit_by_tool(
      const std::string& tool_name, std::unique_ptr<queue::SessionCommand> command) override;
  // The lane's handler settings are read once for the whole batch.
  std::vector<platform::OneshotReceiver<queue::CommandOutcome>> submit_batch(
      queue::SessionLane lane, std::vector<std::unique_ptr<queue::SessionCommand>> commands);

  queue::SessionQueueStats stats() const;
  std::vector<queue::ExternalTask> pending_external_tasks() const;
  // Answers the waiting task of that id; false when none waits.
  bool complete_external_task(const std::string& task_id, queue::ExternalTaskResult result);
  // Internal with 60000 ms for a lane without an entry.
  queue::LaneHandlerConfig get_lane_handler(queue::SessionLane lane) const;
  // Reaches commands submitted from now on.
  void set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config);
  std::vector<zuv_lane::DeadLetter> dead_letters() const;
  std::optional<zuv_lane::MetricsSnapshot> metrics_snapshot() const;
  platform::BroadcastReceiver<tools::AgentEventPtr> subscribe() const override;

  const std::string& session_id() const { return session_id_; }

  struct Registry;  // the waiting external tasks, shared with the command adapters
  SessionLaneQueue(std::string session_id, std::shared_ptr<zuv_lane::QueueManager> manager,
                   std::optional<zuv_lane::QueueMetrics> metrics,
                   std::map<queue::SessionLane, queue::LaneHandlerConfig> handlers, tools::AgentEventSender event_tx);

 private:
  platform::OneshotReceiver<queue::CommandOutcome> submit_with(queue::SessionLane lane,
                                                               const queue::LaneHandlerConfig& handler,
                                                               std::unique_ptr<queue::SessionCommand> command);

  const std::string session_id_;
  std::shared_ptr<zuv_lane::QueueManager> manager_;
  std::optional<zuv_lane::QueueMetrics> metrics_;
  std::shared_ptr<Registry> pending_external_;
  mutable std::shared_mutex handlers_mu_;
  std::map<queue::SessionLane, queue::LaneHandlerConfig> lane_handlers_;
  tools::AgentEventSender event_tx_;
  std::atomic<std::uint64_t> command_counter_{1};
};

// A session's started queue under a fresh id, or none: without settings, and
// with a warning when there is no runtime or the queue cannot be made.
std::shared_ptr<SessionLaneQueue> open_for_session(const std::optional<queue::SessionQueueConfig>& config,
                                                   const tools::AgentEventSender& event_tx);

}  // namespace zuv::session_lane_queue
