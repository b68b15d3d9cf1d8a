#pragma once
// Proxy records. A pool is only ever built and dropped: nothing selects a
// proxy from it or hands one to a fetcher.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zuv_search {

enum class ProxyProtocol : std::uint8_t { Http = 0, Https = 1, Socks5 = 2 };

struct ProxyConfig {
  std::string host;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint16_t port = 0;
  ProxyProtocol protocol = ProxyProtocol::Http;
};

class ProxyPool {
 public:
  // `enabled` exactly when the list is not empty.
  static ProxyPool with_proxies(std::vector<ProxyConfig> proxies);

  bool enabled() const { return enabled_; }
  std::size_t size() const { return proxies_.size(); }

 private:
  std::vector<ProxyConfig> proxies_;  // fixed once built
  bool enabled_ = false;
};

}  // namespace zuv_search
