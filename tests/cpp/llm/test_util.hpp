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
#include "platform/await.hpp"
#include "platform/runtime.hpp"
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
  std::optional<Error> failure;  // the error itself
};
inline platform::Async<Drained> drain_async(llm::ByteStream& s) {
  Drained d;
  try {
    while (auto chunk = co_await s.next()) {
      d.bytes += *chunk;
      d.chunks.push_back(*chunk);
    }
  } catch (const Error& e) {
    d.error = e.message();
    d.failure = e;
  }
  co_return d;
}

// The streamed POST sent and its body read to the end on one loop (a
// streamed body is read on the loop that sent its request): the response
// with its stream used up, and what the stream carried.
struct Streamed {
  llm::StreamingHttpResponse response;
  Drained drained;
};
inline Streamed post_and_drain(llm::HttpClient& http, const std::string& url, llm::HeaderList headers,
                               const Value& body, const platform::CancellationToken* cancel = nullptr) {
  auto run = [&]() -> platform::Async<Streamed> {
    Streamed out;
    out.response = co_await http.post_streaming(url, std::move(headers), body, cancel);
    out.drained = co_await drain_async(out.response.stream);
    co_return out;
  };
  return platform::block_on(run());
}

// One plain POST, awaited on this thread.
inline llm::HttpResponse post(llm::HttpClient& http, const std::string& url, llm::HeaderList headers,
                              const Value& body, const platform::CancellationToken* cancel = nullptr) {
  return platform::block_on(http.post(url, std::move(headers), body, cancel));
}

// One non-streamed call, awaited on this thread.
inline llm::LlmResponse complete(llm::LlmClient& c, const llm::History& messages,
                                 const std::optional<std::string>& system, const llm::ToolList& tools,
                                 const platform::CancellationToken* cancel = nullptr) {
  return platform::block_on(c.complete(messages, system, tools, cancel));
}

// The next answer is a refusal with no text: no answer, refused without a retry.
inline void expect_refused_without_text(llm::LlmClient& c) {
  try {
    complete(c, {llm::Message::user("x")}, std::nullopt, {});
    ADD_FAILURE() << "an empty refusal was taken for an answer";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Refused);
    EXPECT_EQ(e.message(), "The model refused to answer (stop reason \"refusal\") and gave no text");
  }
}

// Everything a stream delivered until it ended: a compact trace
// ("text:He", "start:id/name", "input:{...", "done") and the final answer.
struct Collected {
  std::vector<std::string> trace;  // ... "failed:{error}" for a failed stream
  std::optional<llm::LlmResponse> done;
  std::optional<llm::StreamFailure> failure;
  std::optional<Error> error;  // a failed stream's
  bool closed = false;  // the stream ended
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
          c.error = e.error;
        } else {
          c.trace.push_back("done");
          c.done = e.response;
        }
      },
      event.value);
}

inline platform::Async<Collected> collect_async(llm::LlmStream& stream) {
  Collected c;
  std::vector<llm::StreamEvent> batch;
  while (co_await stream.next(batch)) {
    for (auto& e : batch) note(c, e);
    batch.clear();
  }
  c.closed = true;
  co_return c;
}

// A streamed call opened and read to its end on this thread's loop; throws
// what opening the stream throws.
inline Collected stream_all(llm::LlmClient& c, const llm::History& messages, const std::optional<std::string>& system,
                            const llm::ToolList& tools, const platform::CancellationToken* cancel = nullptr) {
  auto run = [&]() -> platform::Async<Collected> {
    llm::LlmStream stream = co_await c.complete_streaming(messages, system, tools, cancel);
    co_return co_await collect_async(stream);
  };
  return platform::block_on(run());
}

// A streamed call ("x", no system, no tools) read until its first events
// came; then, without a token, the stream is dropped, or with one, the token
// is cancelled and the rest read. Either way its loop runs on until the
// server saw `aborts` client aborts (at most 10 s). Gives what came after the
// first events.
template <class Server>
Collected first_events_then(llm::LlmClient& c, Server& server, std::size_t aborts,
                            platform::CancellationToken* token) {
  auto run = [&]() -> platform::Async<Collected> {
    Collected rest;
    {
      const llm::History messages{llm::Message::user("x")};
      const std::optional<std::string> system;
      const llm::ToolList tools;
      llm::LlmStream stream = co_await c.complete_streaming(messages, system, tools, token);
      std::vector<llm::StreamEvent> batch;
      while (batch.empty()) {
        const bool more = co_await stream.next(batch);
        if (!more) break;
      }
      EXPECT_FALSE(batch.empty());
      if (token) {
        token->cancel();
        rest = co_await collect_async(stream);
      }
    }
    const auto until = platform::Clock::now() + std::chrono::seconds(10);
    while (server.client_aborts() < aborts && platform::Clock::now() < until)
      co_await platform::sleep_async(std::chrono::milliseconds(5));
    EXPECT_GE(server.client_aborts(), aborts);
    co_return rest;
  };
  return platform::block_on(run());
}

// A request body as sent, read back into a value for comparisons.
inline Value body_of(const std::string& text) { return Value::parse(text); }

// One server-sent event carrying `data`.
inline std::string ev(const std::string& data) { return "data: " + data + "\n\n"; }

}  // namespace zuv::llm_test
