/*
 * Forwards submissions, start and statistics to one CommandQueue, and assembles that queue from
 * the builder's settings. The builder only stores what it is given; build creates the queue first,
 * then registers the lanes on it and hands both metrics and alerts to the manager. Lanes and queue
 * share the same store.
 */
#include "lane/queue_manager.hpp"

#include "lane/telemetry.hpp"
#include "platform/log.hpp"

namespace zuv_lane {

QueueManager::QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
                           std::unique_ptr<AlertManager> alerts)
    : queue_(std::move(queue)), metrics_(std::move(metrics)), alerts_(std::move(alerts)) {}

zuv::platform::OneshotReceiver<CommandResult> QueueManager::submit(const std::string& lane_id,
                                                                   std::unique_ptr<Command> command) {
  // Recorded before the queue can refuse, so a submission that throws is counted too.
  telemetry::record_submit(lane_id);
  return queue_->submit(lane_id, std::move(command));
}

void QueueManager::submit(const std::string& lane_id, std::unique_ptr<Command> command, ResultHandler on_result) {
  telemetry::record_submit(lane_id);
  queue_->submit(lane_id, std::move(command), std::move(on_result));
}

void QueueManager::start() {
  zuv::platform::log::info("zuv_lane", "Starting queue scheduler");
  queue_->start_scheduler();
}

QueueStats QueueManager::stats() const {
  QueueStats out;
  out.lanes = queue_->status();
  // Totals are summed from the map just copied, so they agree with the lanes returned beside them.
  // The dead-letter count is read afterwards and may belong to a slightly later moment.
  for (const auto& [id, s] : out.lanes) {
    out.total_pending += s.pending;
    out.total_active += s.active;
  }
  if (const auto& dlq = queue_->dead_letters()) out.dead_letter_count = dlq->count();
  return out;
}

QueueManagerBuilder& QueueManagerBuilder::with_lane(const std::string& id, LaneConfig config, std::uint8_t priority) {
  // Config and priority are replaced together. Nothing is checked here: a concurrency limit of 0
  // is rejected by Lane::create, so the error comes out of build.
  lanes_.insert_or_assign(id, std::make_pair(std::move(config), priority));
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_dlq(std::size_t capacity) {
  dlq_size_ = capacity;
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_storage(std::shared_ptr<Storage> storage) {
  storage_ = std::move(storage);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_metrics(QueueMetrics metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_alerts(std::unique_ptr<AlertManager> alerts) {
  alerts_ = std::move(alerts);
  return *this;
}

std::shared_ptr<QueueManager> QueueManagerBuilder::build() {
  // storage_ is copied rather than moved because each lane needs it as well. The events, lane
  // configs, metrics and alerts are moved out, which is why a builder serves for one build.
  auto queue = CommandQueue::create(std::move(events_), dlq_size_, storage_);
  for (auto& [id, entry] : lanes_) queue->register_lane(Lane::create(id, std::move(entry.first), entry.second, storage_));
  return std::make_shared<QueueManager>(std::move(queue), std::move(metrics_), std::move(alerts_));
}

}  // namespace zuv_lane
