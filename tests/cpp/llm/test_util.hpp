#pragma once
// Helpers shared by the LLM transport and provider tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/http_client.hpp"
#include "platform/http.hpp"

namespace zuv::llm_test {

inline const std::vector<std::string>& proxy_variables() {
  static const std::vector<std::string> names{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                              "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
  return names;
}

// Unsets every proxy variable for its lifetime and restores them afterwards;
// set() changes one for the rest of the test.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const auto& n : proxy_variables()) {
      if (const char* v = std::getenv(n.c_str())) saved_[n] = v;
      ::unsetenv(n.c_str());
    }
  }
  ~ProxyEnv() {
    for (const auto& n : proxy_variables()) ::unsetenv(n.c_str());
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// A transport without proxies, with a short idle time-out for streams.
inline std::shared_ptr<llm::StandardHttpClient> test_transport(
    std::chrono::milliseconds idle = std::chrono::seconds(20)) {
  platform::http::ClientOptions opts;
  opts.stream_idle_timeout = idle;
  return std::make_shared<llm::StandardHttpClient>(platform::http::Client(opts));
}

// Every item of a byte stream: its chunks joined, and the error text if one came.
struct Drained {
  std::string bytes;
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};
inline Drained drain(llm::ByteStream& s) {
  Drained d;
  while (auto item = s.next()) {
    if (auto* b = std::get_if<std::string>(&*item)) {
      d.bytes += *b;
      d.chunks.push_back(*b);
    } else {
      d.error = std::get<Error>(*item).message();
    }
  }
  return d;
}

}  // namespace zuv::llm_test
