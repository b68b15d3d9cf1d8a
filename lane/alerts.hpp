#pragma once
// Alert settings of a queue: queue-depth and latency thresholds and the
// callbacks that would receive an Alert. Each setting has its own lock. The
// queue keeps them for its owner; nothing evaluates them yet.
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zuv_lane {

struct Alert {
  enum class Level { Warning, Critical };
  Level level = Level::Warning;
  std::string message;
};

using AlertCallback = std::function<void(const Alert&)>;

struct QueueDepthAlert {
  std::size_t warning = 0;
  std::size_t critical = 0;
  bool enabled = false;
};

struct LatencyAlert {
  double warning = 1.7976931348623157e308;
  double critical = 1.7976931348623157e308;
  bool enabled = false;
};

class AlertManager {
 public:
  // Queue-depth alerts at these thresholds, enabled; latency alerts disabled.
  static std::unique_ptr<AlertManager> with_queue_depth_alerts(std::size_t warning, std::size_t critical);

  QueueDepthAlert queue_depth() const;
  LatencyAlert latency() const;
  void add_callback(AlertCallback callback);
  std::size_t callback_count() const;

 private:
  mutable std::shared_mutex depth_mu_;
  QueueDepthAlert depth_;
  mutable std::shared_mutex latency_mu_;
  LatencyAlert latency_;
  mutable std::shared_mutex callbacks_mu_;
  std::vector<AlertCallback> callbacks_;
};

}  // namespace zuv_lane
