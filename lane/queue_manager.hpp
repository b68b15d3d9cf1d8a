#pragma once
// The front end of the lane library: a builder that collects lanes and
// options and builds a QueueManager, which submits commands, starts the
// scheduler and reports statistics over its CommandQueue.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lane/alerts.hpp"
#include "lane/command_queue.hpp"
#include "lane/metrics.hpp"

namespace zuv_lane {

struct QueueStats {
  std::size_t total_pending = 0;
  std::size_t total_active = 0;
  std::size_t dead_letter_count = 0;  // 0 without a dead-letter queue
  std::map<std::string, LaneStats> lanes;
};

class QueueManager {
 public:
  QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
               std::unique_ptr<AlertManager> alerts);

  // Records the submission in the lane telemetry, then as CommandQueue::submit
  // (throws LaneError::ShutdownInProgress or LaneError::LaneNotFound).
  zuv::platform::OneshotReceiver<CommandResult> submit(const std::string& lane_id, std::unique_ptr<Command> command);
  void submit(const std::string& lane_id, std::unique_ptr<Command> command, ResultHandler on_result);
  // Starts a scheduler (each call one more).
  void start();
  QueueStats stats() const;

  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }
  const std::optional<QueueMetrics>& metrics() const { return metrics_; }
  AlertManager* alerts() const { return alerts_.get(); }  // null without alerts

 private:
  std::shared_ptr<CommandQueue> queue_;
  std::optional<QueueMetrics> metrics_;
  std::unique_ptr<AlertManager> alerts_;
};

class QueueManagerBuilder {
 public:
  explicit QueueManagerBuilder(EventEmitter events) : events_(std::move(events)) {}

  // An entry with the same id is replaced.
  QueueManagerBuilder& with_lane(const std::string& id, LaneConfig config, std::uint8_t priority);
  QueueManagerBuilder& with_dlq(std::size_t capacity);
  QueueManagerBuilder& with_storage(std::shared_ptr<Storage> storage);
  QueueManagerBuilder& with_metrics(QueueMetrics metrics);
  QueueManagerBuilder& with_alerts(std::unique_ptr<AlertManager> alerts);

  // The manager with its lanes registered (the builder is used up); nothing is loaded from the store
  // and the scheduler is not started.
  std::shared_ptr<QueueManager> build();

 private:
  EventEmitter events_;
  std::map<std::string, std::pair<LaneConfig, std::uint8_t>> lanes_;
  std::optional<std::size_t> dlq_size_;
  std::shared_ptr<Storage> storage_;
  std::optional<QueueMetrics> metrics_;
  std::unique_ptr<AlertManager> alerts_;
};

}  // namespace zuv_lane
