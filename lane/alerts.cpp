/*
 * Creates alert managers and hands out their settings. Readers hold a setting's lock shared and
 * get a copy, so they keep no reference into guarded state; adding a callback needs its lock
 * exclusively.
 */
#include "lane/alerts.hpp"

#include <mutex>

namespace zuv_lane {

std::unique_ptr<AlertManager> AlertManager::with_queue_depth_alerts(std::size_t warning, std::size_t critical) {
  auto m = std::make_unique<AlertManager>();
  // No lock yet: no other thread can see the new manager.
  m->depth_ = {warning, critical, true};
  return m;
}

QueueDepthAlert AlertManager::queue_depth() const {
  std::shared_lock lk(depth_mu_);
  return depth_;
}

LatencyAlert AlertManager::latency() const {
  std::shared_lock lk(latency_mu_);
  return latency_;
}

void AlertManager::add_callback(AlertCallback callback) {
  std::unique_lock lk(callbacks_mu_);
  callbacks_.push_back(std::move(callback));
}

std::size_t AlertManager::callback_count() const {
  std::shared_lock lk(callbacks_mu_);
  return callbacks_.size();
}

}  // namespace zuv_lane
