// The session's operations on its lane queue: each hands the call to the
// queue, or answers in a fixed way when the session has none.
#include "base/base.hpp"
#include "session/lane_queue.hpp"
#include "session/session_services.hpp"

namespace zuv::session {

namespace {
// Forwards lane operations to the session's queue and settles what happens when queue_ is null.
// Submitting throws this text, because there is no receiver to hand back. Queries return empty
// values instead, so callers can poll a session without checking for a queue first.
constexpr const char* kNoQueue = "No queue configured on this session";
}

platform::OneshotReceiver<queue::CommandOutcome> SessionQueue::submit(queue::SessionLane lane,
                                                                      std::unique_ptr<queue::SessionCommand> command) {
  // Checked before the move; on a throw the command is destroyed along with the parameter.
  if (!queue_) throw Error(kNoQueue);
  return queue_->submit(lane, std::move(command));
}

std::vector<platform::OneshotReceiver<queue::CommandOutcome>> SessionQueue::submit_batch(
    queue::SessionLane lane, std::vector<std::unique_ptr<queue::SessionCommand>> commands) {
  // Refuses the whole batch, so no command in it is submitted.
  if (!queue_) throw Error(kNoQueue);
  return queue_->submit_batch(lane, std::move(commands));
}

void SessionQueue::set_lane_handler(queue::SessionLane lane, queue::LaneHandlerConfig config) {
  // Without a queue the configuration is dropped silently.
  if (queue_) queue_->set_lane_handler(lane, config);
}

queue::SessionQueueStats SessionQueue::stats() const {
  return queue_ ? queue_->stats() : queue::SessionQueueStats{};
}

std::optional<zuv_lane::MetricsSnapshot> SessionQueue::metrics() const {
  return queue_ ? queue_->metrics_snapshot() : std::nullopt;
}

std::vector<zuv_lane::DeadLetter> SessionQueue::dead_letters() const {
  return queue_ ? queue_->dead_letters() : std::vector<zuv_lane::DeadLetter>{};
}

bool SessionQueue::complete_external_task(const std::string& task_id, queue::ExternalTaskResult result) {
  // A false result can also mean there is no queue, in which case the result is not consumed.
  return queue_ && queue_->complete_external_task(task_id, std::move(result));
}

std::vector<queue::ExternalTask> SessionQueue::pending_external_tasks() const {
  return queue_ ? queue_->pending_external_tasks() : std::vector<queue::ExternalTask>{};
}

}  // namespace zuv::session
