#pragma once
// Clears the proxy variables for the scope of a test and sets the given ones,
// restoring what was there before.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zuv::testing {

class ProxyEnv {
 public:
  ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> vars = {}) {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
    for (const auto& [n, v] : vars) setenv(n, v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace zuv::testing
