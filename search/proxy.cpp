/*
 * Builds a proxy pool, testing the list before moving it away.
 */
#include "search/proxy.hpp"

namespace zuv_search {

ProxyPool ProxyPool::with_proxies(std::vector<ProxyConfig> proxies) {
  ProxyPool p;
  p.enabled_ = !proxies.empty();
  p.proxies_ = std::move(proxies);
  return p;
}

}  // namespace zuv_search
