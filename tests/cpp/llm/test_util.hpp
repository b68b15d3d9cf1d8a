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

#include "llm/llm.hpp"
#include "llm/http_client.hpp"
#include "platform/http.hpp"
#include "platform/json/value.hpp"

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

// No proxy variable of the test environment reaches the clients under test.
class UnsetProxiesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const auto& n : proxy_variables()) ::unsetenv(n.c_str());
  }
};
inline ::testing::Environment* const kUnsetProxies =
    ::testing::AddGlobalTestEnvironment(new UnsetProxiesEnvironment);

// A transport without proxies, with a short idle time-out.
inline std::shared_ptr<llm::StandardHttpClient> test_transport(
    std::chrono::milliseconds idle = std::chrono::seconds(20)) {
  platform::http::ClientOptions opts;
  opts.idle_timeout = idle;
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

// Everything a stream delivered until its channel closed: a compact trace
// ("text:He", "start:id/name", "input:{...", "done") and the final answer.
struct Collected {
  std::vector<std::string> trace;  // ... "failed:{error}" for a failed stream
  std::optional<llm::LlmResponse> done;
  std::optional<llm::StreamFailure> failure;
  bool closed = false;  // the channel closed (false: time-out)
};
inline void note(Collected& c, llm::StreamEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, llm::StreamEvent::TextDelta>) c.trace.push_back("text:" + e.text);
        else if constexpr (std::is_same_v<E, llm::StreamEvent::ToolUseStart>)
          c.trace.push_back("start:" + e.id + "/" + e.name);
        else if constexpr (std::is_same_v<E, llm::StreamEvent::ToolUseInputDelta>) c.trace.push_back("input:" + e.text);
        else if constexpr (std::is_same_v<E, llm::StreamEvent::Failed>) {
          c.trace.push_back("failed:" + e.error.message());
          c.failure = e.kind;
        } else {
          c.trace.push_back("done");
          c.done = e.response;
        }
      },
      event.value);
}

inline Collected collect(platform::Receiver<llm::StreamEvent>& rx,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Collected c;
  auto deadline = platform::Clock::now() + timeout;
  for (;;) {
    auto r = rx.recv(deadline);
    if (r.status == platform::RecvStatus::Timeout) return c;
    if (!r.has_value()) {
      c.closed = true;
      return c;
    }
    note(c, *r);
  }
}

// A request body as sent, read back into a value for comparisons.
inline Value body_of(const std::string& text) { return Value::parse(text); }

// One server-sent event carrying `data`.
inline std::string ev(const std::string& data) { return "data: " + data + "\n\n"; }

}  // namespace zuv::llm_test
