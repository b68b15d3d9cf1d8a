#include "search/proxy.hpp"

#include <mutex>

namespace zuv_search {

ProxyPool ProxyPool::with_proxies(std::vector<ProxyConfig> proxies) {
  ProxyPool p;
  p.enabled_ = !proxies.empty();
  p.shared_->proxies = std::move(proxies);
  return p;
}

std::size_t ProxyPool::size() const {
  std::shared_lock lk(shared_->mu);
  return shared_->proxies.size();
}

}  // namespace zuv_search
