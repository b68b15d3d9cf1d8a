// The session's operations on its lane queue: each hands the call to the
// queue, or answers in a fixed way when the session has none.
#include "session/session.hpp"
#include "session/lane_queue.hpp"

namespace zuv::session {

namespace {
constexpr const char* kNoQueue = "No queue configured on this session";
}

platform::OneshotReceiver<queue::CommandOutcome> AgentSession::submit(queue::SessionLane lane,
                                                                      std::unique_ptr<queue::SessionCommand> command) {
  if (!f_.session_queue) throw Error(kNoQueue);
  return f_.session_queue->submit(lane, std::move(command));
}

std::vector<platform::OneshotReceiver<queue::CommandOutcome>> AgentSession::submit_batch(
    queue::SessionLane lane, std::vector<std::unique_ptr<queue::SessionCommand>> commands) {
  if (!f_.session_queue) throw Error(kNoQueue);
  return f_.session_queue->submit_batch(lane, std::move(commands));
}

void AgentSession::set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config) {
  if (f_.session_queue) f_.session_queue->set_lane_handler(lane, config);
}

queue::SessionQueueStats AgentSession::queue_stats() const {
  return f_.session_queue ? f_.session_queue->stats() : queue::SessionQueueStats{};
}

std::optional<zuv_lane::MetricsSnapshot> AgentSession::queue_metrics() const {
  return f_.session_queue ? f_.session_queue->metrics_snapshot() : std::nullopt;
}

std::vector<zuv_lane::DeadLetter> AgentSession::dead_letters() const {
  return f_.session_queue ? f_.session_queue->dead_letters() : std::vector<zuv_lane::DeadLetter>{};
}

bool AgentSession::complete_external_task(const std::string& task_id, queue::ExternalTaskResult result) {
  return f_.session_queue && f_.session_queue->complete_external_task(task_id, std::move(result));
}

std::vector<queue::ExternalTask> AgentSession::pending_external_tasks() const {
  return f_.session_queue ? f_.session_queue->pending_external_tasks() : std::vector<queue::ExternalTask>{};
}

}  // namespace zuv::session
